// The one-frame cache of the object: decoding frame n's file into it, and writing frame n from a
// host's pixels, beside its file first and moved over it once complete.
#include "codecs/codecs.h"
#include "core/image_sequence.h"

namespace {

HMMIO OpenFrameForReading(LPCWSTR pszPath)
{
    UINT uOldMode = ExchangeThreadErrorMode(SEM_NOOPENFILEERRORBOX);
    HMMIO hmmio = OpenMmioFile(pszPath, MMIO_DENYWRITE);
    if (hmmio == nullptr)
        hmmio = OpenMmioFile(pszPath, MMIO_READ);
    ExchangeThreadErrorMode(uOldMode);
    return hmmio;
}

// Copies text into cch characters, cut to fit, always terminated.
void CopyCut(char* pszTo, const char* pszFrom, int cch)
{
    int i = 0;
    for (; i + 1 < cch && pszFrom[i] != 0; i++)
        pszTo[i] = pszFrom[i];
    pszTo[i] = 0;
}

// The name of the table's row whose reader is pfnRead.
const char* ReaderName(FrameReader pfnRead)
{
    for (int i = 0; i < g_cImageFormats; i++)
        if (g_aImageFormats[i].pfnRead == pfnRead)
            return g_aImageFormats[i].pszName;
    return "";
}

// Opens the frame file, picks its reader by the first bytes and runs it (which closes the file);
// the frame's m_pszFormat names the reader's format, and *pcbFile is the file's size.
HRESULT DecodeFrameFile(CFrameCache* pfc, LPCWSTR pszPath, LONG* pcbFile)
{
    CMmioHandle file(OpenFrameForReading(pszPath));
    if (file.Get() == nullptr)
        return AVIERR_FILEOPEN;
    BYTE ab[kSignatureBytes];
    if (!ReadExact(file.Get(), ab, kSignatureBytes) || mmioSeek(file.Get(), 0, SEEK_SET) != 0 ||
        (*pcbFile = BytesLeftInFile(file.Get())) < 0)
        return AVIERR_FILEREAD;
    LONG lStart = 0;
    FrameReader pfnRead = ChooseFrameReader(ab, file.Get(), &lStart);
    if (pfnRead == nullptr)
        return AVIERR_BADFORMAT;
    pfc->m_pszFormat = ReaderName(pfnRead);
    if (lStart != 0 && mmioSeek(file.Get(), lStart, SEEK_SET) != lStart)
        return AVIERR_FILEREAD;
    return pfnRead(pfc, file.Detach());
}

// Frame n lives in file number m_lFirst + n; the sum wraps rather than overflows.
LONG FrameNumber(const CImageSequence* ps, LONG n) { return LONG(DWORD(ps->m_lFirst) + DWORD(n)); }

}  // namespace

HRESULT DecodeFrame(CFrameCache* pfc, LPCWSTR pszPath)
{
    pfc->m_pszFormat = "";
    pfc->m_szReason[0] = 0;
    LONG cbFile = 0;
    HRESULT hr = pszPath != nullptr ? DecodeFrameFile(pfc, pszPath, &cbFile) : AVIERR_FILEOPEN;
    if (hr == S_OK && (pfc->m_lpFormat == nullptr || pfc->m_cbFormat < LONG(sizeof(BITMAPINFOHEADER)) ||
                       (pfc->m_lpBits == nullptr && pfc->m_hmmioRows == nullptr)))
        hr = AVIERR_BADFORMAT;
    if (hr == S_OK && pfc->m_lpFormat->biBitCount < 8)
        hr = ExpandToEightBits(pfc, cbFile);  // such rows never stay in the file
    if (hr != S_OK) {
        // The blocks were grown for a frame that does not exist: a header may have claimed
        // hundreds of megabytes before its data ran out. A failed decode leaves the frame empty.
        DropDeferredRows(pfc);
        FreeFrameBlocks(pfc);
    }
    return hr;
}

HRESULT LoadFrame(CImageSequence* ps, LONG n, BOOL fRows)
{
    if (ps->m_lCached != -1 && n == ps->m_lCached && (ps->m_fBitsCached || !fRows))
        return S_OK;
    ForgetCachedFrame(ps);
    CFrameCache* pfc = &ps->m_frame;
    HRESULT hr = TakeReadAheadFrame(ps, n);
    if (hr == S_FALSE) {  // not decoded ahead, or failed there: the result comes from here, as always
        pfc->m_fMayDeferRows = !fRows;
        hr = DecodeFrame(pfc, FormatFramePath(ps, FrameNumber(ps, n)));
        pfc->m_fMayDeferRows = FALSE;
    }
    NoteFrameRead(ps, n, hr);
    NoteFrame(ps, n, hr, ps->m_frame.m_pszFormat, ps->m_frame.m_szReason);
    if (hr != S_OK)
        return hr;
    ps->m_lCached = n;
    ps->m_fBitsCached = pfc->m_hmmioRows == nullptr;
    return S_OK;
}

HRESULT DeliverFrameRows(CImageSequence* ps, LONG n, BYTE* pbTo)
{
    HRESULT hr = S_OK;
    if (ps->m_frame.m_hmmioRows != nullptr) {
        hr = ReadDeferredRows(&ps->m_frame, pbTo);  // the cache keeps the format alone
        if (hr != S_OK) {
            NoteFrame(ps, n, hr, ps->m_frame.m_pszFormat, "");
            ForgetCachedFrame(ps);
        }
        return hr;
    }
    hr = LoadFrame(ps, n, TRUE);
    if (hr == S_OK)
        CopyCachedBits(&ps->m_frame, pbTo);
    return hr;
}

void ForgetCachedFrame(CImageSequence* ps)
{
    ps->m_lCached = -1;
    ps->m_fBitsCached = FALSE;
    DropDeferredRows(&ps->m_frame);
}

void NoteFrame(CImageSequence* ps, LONG n, HRESULT hr, const char* pszFormat, const char* pszReason)
{
    FrameNote& note = ps->m_note;
    note.lFrame = n;
    note.lNumber = FrameNumber(ps, n);
    note.hr = hr;
    CopyCut(note.szFormat, pszFormat != nullptr ? pszFormat : "", kNoteFormatChars);
    CopyCut(note.szReason, pszReason, kNoteReasonChars);
}

namespace {

// The frame is written beside its file under a name of its own and moved over it only when
// complete, so that a failed write never destroys the frame that was there. The name is made
// afresh for each write ("~", eight hex digits, ".tmp"), and the file is created only where no
// file of that name stands: a user's file, a link planted in a shared folder or another writer's
// temporary file is passed over for the next name, never emptied or followed.
constexpr int kTempNameChars = 14;  // "~12345678.tmp" and its terminator
constexpr int kTempNameTries = 64;
LONG g_cTempNames = 0;

// Creates the temporary file in m_pszTempPath, in the folder of the frame's path.
HMMIO CreateTempFile(CImageSequence* ps, LPCWSTR pszPath)
{
    int cchFolder = 0;
    for (int i = 0; pszPath[i] != 0; i++)
        if (pszPath[i] == '\\' || pszPath[i] == '/' || (i == 1 && pszPath[i] == ':'))
            cchFolder = i + 1;
    if (cchFolder + kTempNameChars > ps->m_cchPathRoom)
        return nullptr;
    WCHAR* pszTemp = ps->m_pszTempPath;
    for (int i = 0; i < cchFolder; i++)
        pszTemp[i] = pszPath[i];
    for (int iTry = 0; iTry < kTempNameTries; iTry++) {
        DWORD dwName = (GetCurrentProcessId() << 16) ^ DWORD(InterlockedIncrement(&g_cTempNames));
        char szName[kTempNameChars];
        wsprintfA(szName, "~%08lx.tmp", static_cast<unsigned long>(dwName));
        for (int i = 0; i < kTempNameChars; i++)
            pszTemp[cchFolder + i] = WCHAR(szName[i]);
        HMMIO hmmio = CreateNewMmioFile(pszTemp);
        if (hmmio != nullptr || GetLastError() != ERROR_FILE_EXISTS)
            return hmmio;
    }
    return nullptr;
}

// Runs the writer on the temporary file, then flushes and closes it; the file is closed on every path.
HRESULT WriteTempFile(HMMIO hmmio, FrameWriter pfnWrite, LPBITMAPINFOHEADER lpFormat, LONG cbFormat,
                      const BYTE* pbBits, LONG cbBits)
{
    HRESULT hr = pfnWrite(hmmio, lpFormat, cbFormat, pbBits, cbBits);
    bool fFlushed = hr == S_OK && mmioFlush(hmmio, 0) == 0;
    bool fClosed = mmioClose(hmmio, 0) == 0;
    if (hr != S_OK)
        return hr;
    return fFlushed && fClosed ? S_OK : AVIERR_FILEWRITE;
}

}  // namespace

void FreeWriteFormat(CImageSequence* ps)
{
    FreeLockedBlock(ps->m_lpWriteFormat);
    ps->m_lpWriteFormat = nullptr;
    ps->m_cbWriteFormat = 0;
}

LPBITMAPINFOHEADER FormatToWrite(const CImageSequence* ps, LONG* pcbFormat)
{
    if (ps->m_lpWriteFormat != nullptr) {
        *pcbFormat = ps->m_cbWriteFormat;
        return ps->m_lpWriteFormat;
    }
    *pcbFormat = ps->m_frame.m_cbFormat;
    return ps->m_frame.m_lpFormat;
}

HRESULT StoreFrame(CImageSequence* ps, LONG n, const BYTE* pbBits, LONG cbBits)
{
    if (n == ps->m_lCached)
        ForgetCachedFrame(ps);  // which also closes its file before it is replaced
    LPCWSTR pszPath = FormatFramePath(ps, FrameNumber(ps, n));
    if (pszPath == nullptr)
        return AVIERR_FILEOPEN;
    FrameWriter pfnWrite = ChooseFrameWriter(pszPath);
    if (pfnWrite == nullptr)
        return AVIERR_BADFORMAT;
    LPCWSTR pszTemp = ps->m_pszTempPath;
    HMMIO hmmio = CreateTempFile(ps, pszPath);
    if (hmmio == nullptr)
        return AVIERR_FILEOPEN;
    LONG cbFormat = 0;
    LPBITMAPINFOHEADER lpFormat = FormatToWrite(ps, &cbFormat);
    HRESULT hr = WriteTempFile(hmmio, pfnWrite, lpFormat, cbFormat, pbBits, cbBits);
    if (hr == S_OK && !MoveFileExW(pszTemp, pszPath, MOVEFILE_REPLACE_EXISTING))
        hr = AVIERR_FILEOPEN;  // the frame's file cannot be replaced, as if it could not be created
    if (hr != S_OK)
        DeleteFileW(pszTemp);
    return hr;
}
