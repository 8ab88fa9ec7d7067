// The handler object: its creation and destruction, the inner unknown that counts its references,
// the persistence through which a host opens it, and the file interface.
#include "core/image_sequence.h"

#include "core/resource_ids.h"

#include <cstring>
#include <new>

const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};
const CLSID CLSID_AVISimpleUnMarshal = {0x00020009, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

LONG g_cObjects = 0;
HINSTANCE g_hModule = nullptr;

namespace {

constexpr DWORD kFileCaps = AVIFILECAPS_CANREAD | AVIFILECAPS_CANWRITE | AVIFILECAPS_ALLKEYFRAMES;

void InitSequence(CImageSequence* ps, IUnknown* pUnkOuter)
{
    ps->m_unknown.m_pSequence = ps;
    ps->m_file.m_pSequence = ps;
    ps->m_stream.m_pSequence = ps;
    ps->m_persist.m_pSequence = ps;
    ps->m_marshal.m_pSequence = ps;
    ps->m_pUnkOuter = pUnkOuter != nullptr ? pUnkOuter : &ps->m_unknown;
    ps->m_lCached = -1;
    ps->m_lLastRead = -1;
    ps->m_note.lFrame = -1;
}

// Loads string resource uID into cbLoad bytes and widens it into cchOut characters, cut to fit;
// an absent resource gives an empty text.
void LoadResourceText(UINT uID, int cbLoad, WCHAR* pszOut, int cchOut)
{
    char sz[80] = "";
    WCHAR wsz[80];
    LoadStringA(g_hModule, uID, sz, cbLoad);
    sz[cbLoad - 1] = '\0';
    if (MultiByteToWideChar(CP_ACP, 0, sz, -1, wsz, 80) <= 0)
        wsz[0] = 0;
    int i = 0;
    for (; i < cchOut - 1 && wsz[i] != 0; i++)
        pszOut[i] = wsz[i];
    pszOut[i] = 0;
}

void DescribeStream(CImageSequence* ps, DWORD dwRate, DWORD dwScale)
{
    memset(&ps->m_avisi, 0, sizeof ps->m_avisi);
    ps->m_avisi.fccType = streamtypeVIDEO;
    ps->m_avisi.dwScale = dwScale;
    ps->m_avisi.dwRate = dwRate;
    LoadResourceText(IDS_STREAM_NAME, 80, ps->m_avisi.szName, 64);
}

void DescribeFile(CImageSequence* ps, DWORD dwRate, DWORD dwScale)
{
    memset(&ps->m_avifi, 0, sizeof ps->m_avifi);
    ps->m_avifi.dwRate = dwRate;
    ps->m_avifi.dwScale = dwScale;
    ps->m_avifi.dwStreams = 1;
    ps->m_avifi.dwCaps = kFileCaps;
    LoadResourceText(IDS_FILE_TYPE, 64, ps->m_avifi.szFileType, 64);
}

// The number of consecutive frame files from the first number on, probed without error boxes.
DWORD CountFrames(CImageSequence* ps)
{
    UINT uOldMode = ExchangeThreadErrorMode(SEM_NOOPENFILEERRORBOX);
    DWORD n = 0;
    while (n <= ps->m_lLimit && FrameFileExists(FormatFramePath(ps, ps->m_lFirst + LONG(n))))
        n++;
    ExchangeThreadErrorMode(uOldMode);
    return n;
}

// Frame 0 is cached: its size and buffer size describe the whole sequence.
void DescribeFrameZero(CImageSequence* ps)
{
    const BITMAPINFOHEADER* pbi = ps->m_frame.m_lpFormat;
    ps->m_avisi.dwSuggestedBufferSize = ps->m_frame.m_cbBits;
    ps->m_avifi.dwSuggestedBufferSize = ps->m_frame.m_cbBits;
    ps->m_avifi.dwWidth = DWORD(pbi->biWidth);
    ps->m_avifi.dwHeight = DWORD(pbi->biHeight);
    ps->m_avisi.dwFlags = AVISTREAMINFO_FORMATCHANGES;
    SetRect(&ps->m_avisi.rcFrame, 0, 0, pbi->biWidth, pbi->biHeight);
}

}  // namespace

HRESULT CreateImageSequence(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    CImageSequence* ps = new (std::nothrow) CImageSequence();
    if (ps == nullptr) {
        if (ppv != nullptr)
            *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    InitSequence(ps, pUnkOuter);
    HRESULT hr = ps->m_unknown.QueryInterface(riid, ppv);
    if (hr != S_OK)
        delete ps;  // never counted, so never released
    return hr;
}

// ---- Inner unknown ----

STDMETHODIMP CSequenceUnknown::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    CImageSequence* ps = m_pSequence;
    if (IsEqualIID(riid, IID_IUnknown))
        *ppv = static_cast<IUnknown*>(&ps->m_unknown);
    else if (IsEqualIID(riid, IID_IAVIFile))
        *ppv = static_cast<IAVIFile*>(&ps->m_file);
    else if (IsEqualIID(riid, IID_IAVIStream))
        *ppv = static_cast<IAVIStream*>(&ps->m_stream);
    else if (IsEqualIID(riid, IID_IPersistFile))
        *ppv = static_cast<IPersistFile*>(&ps->m_persist);
    else if (IsEqualIID(riid, IID_IMarshal))
        *ppv = static_cast<IMarshal*>(&ps->m_marshal);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Counted through the interface handed out: aggregated, every interface but this unknown
    // counts on the outer object, which releases it there.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CSequenceUnknown::AddRef()
{
    InterlockedIncrement(&g_cObjects);
    return ++m_cRef;
}

STDMETHODIMP_(ULONG) CSequenceUnknown::Release()
{
    InterlockedDecrement(&g_cObjects);
    if (--m_cRef != 0)
        return m_cRef;
    CImageSequence* ps = m_pSequence;
    StopReadAhead(ps);  // its workers gone before any block goes
    ForgetCachedFrame(ps);
    FreeFrameBlocks(&ps->m_frame);
    FreeWriteFormat(ps);
    FreeFramePattern(ps);
    delete ps;
    return 0;
}

// Every other sub-object hands its IUnknown calls to the controlling unknown: the inner unknown,
// or the outer object that aggregates this one.
#define FORWARD_UNKNOWN_TO_CONTROLLER(Class)                                                   \
    STDMETHODIMP Class::QueryInterface(REFIID riid, void** ppv)                                \
    {                                                                                          \
        return m_pSequence->m_pUnkOuter->QueryInterface(riid, ppv);                            \
    }                                                                                          \
    STDMETHODIMP_(ULONG) Class::AddRef() { return m_pSequence->m_pUnkOuter->AddRef(); }        \
    STDMETHODIMP_(ULONG) Class::Release() { return m_pSequence->m_pUnkOuter->Release(); }

FORWARD_UNKNOWN_TO_CONTROLLER(CSequenceFile)
FORWARD_UNKNOWN_TO_CONTROLLER(CSequenceStream)
FORWARD_UNKNOWN_TO_CONTROLLER(CSequencePersist)
FORWARD_UNKNOWN_TO_CONTROLLER(CSequenceMarshal)

// ---- Persistence ----

STDMETHODIMP CSequencePersist::GetClassID(CLSID* pClassID)
{
    if (pClassID == nullptr)
        return E_POINTER;
    *pClassID = CLSID_ImageSequence;
    return S_OK;
}

STDMETHODIMP CSequencePersist::IsDirty() { return m_pSequence->m_fDirty ? S_OK : S_FALSE; }

STDMETHODIMP CSequencePersist::Load(LPCOLESTR pszFileName, DWORD dwMode)
{
    CImageSequence* ps = m_pSequence;
    ps->m_mode = dwMode;
    HRESULT hr = SetFramePattern(ps, pszFileName);

    // Emptied even for a refused name, so that nothing of a sequence opened before stays served.
    StopReadAhead(ps);
    FreeFrameBlocks(&ps->m_frame);
    FreeWriteFormat(ps);
    ForgetCachedFrame(ps);
    ps->m_lLastRead = -1;
    DWORD dwRate, dwScale;
    ReadFrameRate(&dwRate, &dwScale);  // the user's choice, read at each open
    ReadReadAheadSettings(ps);
    DescribeStream(ps, dwRate, dwScale);
    DescribeFile(ps, dwRate, dwScale);
    if (hr != S_OK)
        return hr;  // the name cannot serve as a pattern, and no other is left to serve

    if (dwMode & OF_CREATE) {
        ps->m_fHasStream = FALSE;  // the stream comes from CreateStream, the frames from Write
        return S_OK;
    }
    ps->m_fHasStream = TRUE;
    DWORD cFrames = CountFrames(ps);
    if (cFrames == 0) {
        NoteFrame(ps, 0, AVIERR_FILEOPEN, "", "");  // no file to open: missing, or not a file
        return AVIERR_FILEREAD;
    }
    ps->m_avisi.dwLength = cFrames;
    ps->m_avifi.dwLength = cFrames;
    if (LoadFrame(ps, 0, FALSE) != S_OK)
        return AVIERR_FILEREAD;
    DescribeFrameZero(ps);
    return S_OK;
}

STDMETHODIMP CSequencePersist::Save(LPCOLESTR, BOOL) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequencePersist::SaveCompleted(LPCOLESTR) { return S_OK; }

STDMETHODIMP CSequencePersist::GetCurFile(LPOLESTR*) { return AVIERR_UNSUPPORTED; }

// ---- File interface ----

STDMETHODIMP CSequenceFile::Info(AVIFILEINFOW* pfi, LONG lSize)
{
    if (pfi == nullptr)
        return AVIERR_BADPARAM;
    DWORD cb = DWORD(lSize) < sizeof(AVIFILEINFOW) ? DWORD(lSize) : DWORD(sizeof(AVIFILEINFOW));
    memcpy(pfi, &m_pSequence->m_avifi, cb);
    return S_OK;
}

// No stream, another stream number or another stream type all answer -1, as hosts expect.
STDMETHODIMP CSequenceFile::GetStream(PAVISTREAM* ppStream, DWORD fccType, LONG lParam)
{
    if (ppStream != nullptr)
        *ppStream = nullptr;
    CImageSequence* ps = m_pSequence;
    if (!ps->m_fHasStream || lParam != 0 || (fccType != 0 && fccType != streamtypeVIDEO))
        return HRESULT(-1);
    if (ppStream == nullptr)
        return AVIERR_BADPARAM;  // only the answer needs the pointer
    AddRef();
    *ppStream = &ps->m_stream;
    return S_OK;
}

STDMETHODIMP CSequenceFile::CreateStream(PAVISTREAM* ppStream, AVISTREAMINFOW* psi)
{
    CImageSequence* ps = m_pSequence;
    if (ps->m_fHasStream)
        return AVIERR_UNSUPPORTED;  // one stream at most, whatever the arguments
    if (ppStream == nullptr || psi == nullptr)
        return AVIERR_BADPARAM;
    memcpy(&ps->m_avisi, psi, sizeof ps->m_avisi);
    ps->m_avisi.dwLength = 0;
    *ppStream = &ps->m_stream;
    ps->m_fHasStream = TRUE;
    AddRef();
    return S_OK;
}

STDMETHODIMP CSequenceFile::WriteData(DWORD, LPVOID, LONG) { return AVIERR_UNSUPPORTED; }

STDMETHODIMP CSequenceFile::ReadData(DWORD ckid, LPVOID lpData, LONG* lpcbData)
{
    if (ckid != ckidFrameNote)
        return AVIERR_UNSUPPORTED;
    if (lpcbData == nullptr)
        return AVIERR_BADPARAM;
    const FrameNote& note = m_pSequence->m_note;
    if (lpData == nullptr) {
        *lpcbData = LONG(sizeof note);
        return S_OK;
    }
    LONG cb = *lpcbData < LONG(sizeof note) ? *lpcbData : LONG(sizeof note);
    if (cb < 0)
        return AVIERR_BADPARAM;
    memcpy(lpData, &note, size_t(cb));
    *lpcbData = cb;
    return S_OK;
}

STDMETHODIMP CSequenceFile::EndRecord() { return S_OK; }

STDMETHODIMP CSequenceFile::DeleteStream(DWORD, LONG) { return E_FAIL; }
