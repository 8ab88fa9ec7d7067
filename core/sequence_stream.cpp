// The stream interface: frame n of the sequence is read from the cache and written as a file of
// its own. Every frame is a key frame and carries its own format.
#include "codecs/codecs.h"
#include "core/image_sequence.h"

#include <cstring>
#include <limits>

namespace {

// The rows the format describes must all lie in the caller's buffer before any writer reads it.
HRESULT CheckFrameBuffer(const BITMAPINFOHEADER* pbi, LONG cbFormat, const BYTE* pbBuffer, LONG cbBuffer)
{
    if (pbBuffer == nullptr)
        return AVIERR_BADPARAM;
    LONG lHeight = pbi->biHeight;
    DWORD cbRows;
    if (cbFormat < LONG(sizeof(BITMAPINFOHEADER)) || lHeight == std::numeric_limits<LONG>::min() ||
        !DibImageBytes(pbi->biWidth, lHeight < 0 ? -lHeight : lHeight, pbi->biBitCount, &cbRows))
        return AVIERR_BADFORMAT;
    if (cbBuffer < 0 || DWORD(cbBuffer) < cbRows)
        return AVIERR_BUFFERTOOSMALL;
    return S_OK;
}

// The length grows to cover frame n; the suggested buffer size to the largest frame written.
void RecordWrite(CImageSequence* ps, LONG n, LONG cbBuffer)
{
    if (DWORD(n) + 1 > ps->m_avisi.dwLength)
        ps->m_avisi.dwLength = DWORD(n) + 1;
    ps->m_avifi.dwLength = ps->m_avisi.dwLength;
    DWORD cbSuggested = ps->m_avifi.dwSuggestedBufferSize;
    if (DWORD(cbBuffer) > cbSuggested)
        cbSuggested = DWORD(cbBuffer);
    ps->m_avisi.dwSuggestedBufferSize = cbSuggested;
    ps->m_avifi.dwSuggestedBufferSize = cbSuggested;
}

// The frame that stream position lStart names: positions run from the stream's dwStart, which a
// host may copy from another stream's description, and frame 0 is the first file. A negative
// start appends. -1 for a gap or a position before the first frame.
LONG FrameOfPosition(const CImageSequence* ps, LONG lStart)
{
    LONGLONG llFirst = LONGLONG(ps->m_avisi.dwStart);
    LONGLONG llPos = lStart < 0 ? llFirst + ps->m_avisi.dwLength : LONGLONG(lStart);
    if (llPos < llFirst || llPos - llFirst > LONGLONG(ps->m_avisi.dwLength))
        return -1;
    return LONG(llPos - llFirst);  // at most the length, which fits
}

}  // namespace

STDMETHODIMP CSequenceStream::Create(LPARAM, LPARAM) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequenceStream::Info(AVISTREAMINFOW* psi, LONG lSize)
{
    if (psi == nullptr)
        return AVIERR_BADPARAM;
    DWORD cb = DWORD(lSize) < sizeof(AVISTREAMINFOW) ? DWORD(lSize) : DWORD(sizeof(AVISTREAMINFOW));
    memcpy(psi, &m_pSequence->m_avisi, cb);
    return S_OK;
}

// Every frame is a key frame with its own format, so any search lands on the position asked.
STDMETHODIMP_(LONG) CSequenceStream::FindSample(LONG lPos, LONG)
{
    return lPos >= 0 && lPos < LONG(m_pSequence->m_avisi.dwLength) ? lPos : -1;
}

STDMETHODIMP CSequenceStream::ReadFormat(LONG lPos, LPVOID lpFormat, LONG* lpcbFormat)
{
    if (lpcbFormat == nullptr)
        return AVIERR_BADPARAM;
    CImageSequence* ps = m_pSequence;
    if (lPos < 0 || lPos >= LONG(ps->m_avisi.dwLength))
        return AVIERR_BADPARAM;  // a file beside the sequence is none of its frames
    HRESULT hr = LoadFrame(ps, lPos, FALSE);
    if (hr != S_OK)
        return hr;
    const CFrameCache& frame = ps->m_frame;
    if (lpFormat != nullptr && *lpcbFormat > 0)
        memcpy(lpFormat, frame.m_lpFormat, size_t(*lpcbFormat < frame.m_cbFormat ? *lpcbFormat : frame.m_cbFormat));
    *lpcbFormat = frame.m_cbFormat;
    return S_OK;
}

STDMETHODIMP CSequenceStream::SetFormat(LONG, LPVOID lpFormat, LONG cbFormat)
{
    if (lpFormat == nullptr || cbFormat < 0)
        return AVIERR_BADPARAM;
    if (cbFormat < LONG(sizeof(BITMAPINFOHEADER)))
        return AVIERR_BADFORMAT;  // the writers read a whole header
    CImageSequence* ps = m_pSequence;
    FreeWriteFormat(ps);
    ps->m_lpWriteFormat =
        static_cast<LPBITMAPINFOHEADER>(AllocLockedBlock(GMEM_MOVEABLE | GMEM_DDESHARE, SIZE_T(cbFormat)));
    if (ps->m_lpWriteFormat == nullptr)
        return AVIERR_MEMORY;
    ps->m_cbWriteFormat = cbFormat;
    memcpy(ps->m_lpWriteFormat, lpFormat, size_t(cbFormat));
    const BITMAPINFOHEADER* pbi = ps->m_lpWriteFormat;
    ps->m_avifi.dwWidth = DWORD(pbi->biWidth);
    ps->m_avifi.dwHeight = DWORD(pbi->biHeight);
    SetRect(&ps->m_avisi.rcFrame, 0, 0, pbi->biWidth, pbi->biHeight);
    return S_OK;
}

// At most one frame per call, whatever the number of samples asked.
STDMETHODIMP CSequenceStream::Read(LONG lStart, LONG, LPVOID lpBuffer, LONG cbBuffer, LONG* plBytes, LONG* plSamples)
{
    CImageSequence* ps = m_pSequence;
    LONG cbFrame = 0;
    LONG cFrames = 0;
    HRESULT hr = S_OK;
    if (lStart >= 0 && lStart < LONG(ps->m_avisi.dwLength)) {
        hr = LoadFrame(ps, lStart, FALSE);
        if (hr != S_OK)
            return hr;
        cbFrame = LONG(ps->m_frame.m_cbBits);
        cFrames = 1;
        if (lpBuffer != nullptr && cbBuffer != 0) {
            if (cbBuffer < cbFrame)
                hr = AVIERR_BUFFERTOOSMALL;
            else if ((hr = DeliverFrameRows(ps, lStart, static_cast<BYTE*>(lpBuffer))) != S_OK)
                return hr;
        }
    }
    if (plBytes != nullptr)
        *plBytes = cbFrame;
    if (plSamples != nullptr && hr == S_OK)
        *plSamples = cFrames;
    return hr;
}

STDMETHODIMP CSequenceStream::Write(LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer, DWORD dwFlags,
                                    LONG* plSampWritten, LONG* plBytesWritten)
{
    CImageSequence* ps = m_pSequence;
    if ((ps->m_mode & (OF_WRITE | OF_READWRITE)) == 0)
        return AVIERR_READONLY;
    LONG cbFormat = 0;
    LPBITMAPINFOHEADER lpFormat = FormatToWrite(ps, &cbFormat);
    if (lpFormat == nullptr)
        return AVIERR_UNSUPPORTED;  // no format set and none decoded
    LONG n = FrameOfPosition(ps, lStart);
    if (n < 0)
        return AVIERR_BADPARAM;  // a gap, or before the first file
    if (DWORD(ps->m_lFirst) + DWORD(n) > ps->m_lLimit)
        return AVIERR_FILEWRITE;  // the number does not fit the name's digits
    if (lSamples != 1)
        return AVIERR_BADPARAM;
    if (!(dwFlags & AVIIF_KEYFRAME))
        return AVIERR_UNSUPPORTED;
    const BYTE* pbBuffer = static_cast<const BYTE*>(lpBuffer);
    HRESULT hr = CheckFrameBuffer(lpFormat, cbFormat, pbBuffer, cbBuffer);
    if (hr == S_OK)
        hr = StoreFrame(ps, n, pbBuffer, cbBuffer);
    if (hr != S_OK)
        return hr;
    ps->m_fDirty = TRUE;
    RecordWrite(ps, n, cbBuffer);
    if (plSampWritten != nullptr)
        *plSampWritten = 1;
    if (plBytesWritten != nullptr)
        *plBytesWritten = cbBuffer;
    return S_OK;
}

STDMETHODIMP CSequenceStream::Delete(LONG, LONG) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequenceStream::ReadData(DWORD, LPVOID, LONG*) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequenceStream::WriteData(DWORD, LPVOID, LONG) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequenceStream::SetInfo(AVISTREAMINFOW*, LONG) { return E_FAIL; }
