/*
 * Reads and writes sequences through the handler's AVIFile interfaces and puts its result codes
 * into words. A reader is opened once and then gives formats and bits by frame number; a writer is
 * created and then takes the frames one after the other. The first result other than S_OK ends a
 * method and is passed on unchanged, so callers can hand it to ResultName and ResultReason. When a
 * file fails to load, the handler can also be asked for a note about it.
 */
#include "host.h"

namespace {

struct ResultText {
    HRESULT hr;
    const char* pszName;
    const char* pszReason;
};

// A code without a row here is shown as a hex number by ResultName and as a general failure by
// ResultReason.
const ResultText g_aResults[] = {
    {AVIERR_FILEOPEN, "AVIERR_FILEOPEN", "the file cannot be opened"},
    {AVIERR_FILEREAD, "AVIERR_FILEREAD", "the file cannot be read, ends early, or is missing"},
    {AVIERR_FILEWRITE, "AVIERR_FILEWRITE", "the file cannot be written"},
    {AVIERR_BADFORMAT, "AVIERR_BADFORMAT", "the image is in a format or of a kind the handler does not take"},
    {AVIERR_MEMORY, "AVIERR_MEMORY", "the frame needs more memory than can be had"},
    {AVIERR_BADPARAM, "AVIERR_BADPARAM", "the handler refused the request"},
    {AVIERR_UNSUPPORTED, "AVIERR_UNSUPPORTED", "the handler does not support the request"},
    {AVIERR_READONLY, "AVIERR_READONLY", "the sequence is open for reading only"},
    {AVIERR_BUFFERTOOSMALL, "AVIERR_BUFFERTOOSMALL", "the buffer is smaller than the frame"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {E_NOINTERFACE, "E_NOINTERFACE", "the handler lacks an interface"},
    {E_UNEXPECTED, "E_UNEXPECTED", "the class factory refused the class"},
    {E_FAIL, "E_FAIL", "the call failed"},
    // Only from COM on Windows, when no DLL is registered for the class.
    {HRESULT(0x80040154), "REGDB_E_CLASSNOTREG", "the handler is not registered (imgseq register)"},
};

const ResultText* FindResult(HRESULT hr)
{
    for (const ResultText& r : g_aResults)
        if (r.hr == hr)
            return &r;
    return nullptr;
}

}  // namespace

std::string ResultName(HRESULT hr)
{
    if (const ResultText* p = FindResult(hr))
        return p->pszName;
    char sz[16];
    // The cast through DWORD keeps a negative HRESULT at eight hex digits where long has 64 bits;
    // without it the sign would fill the upper half.
    wsprintfA(sz, "0x%08lX", static_cast<unsigned long>(DWORD(hr)));
    return sz;
}

std::string ResultReason(HRESULT hr)
{
    const ResultText* p = FindResult(hr);
    return p != nullptr ? p->pszReason : "the handler failed";
}

bool WidePath(const std::string& path, std::vector<WCHAR>* pWide)
{
    // UTF-8 never turns into more wide characters than it has bytes, so this size plus the
    // terminator is enough. The length of -1 converts the terminator too, and malformed UTF-8
    // makes the call fail instead of being replaced.
    pWide->assign(path.size() + 1, 0);
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, pWide->data(), int(pWide->size())) > 0;
}

HRESULT LoadHandlerFile(IAVIFile* pFile, const std::string& path, DWORD dwMode, FrameNote* pNote)
{
    std::vector<WCHAR> wide;
    if (!WidePath(path, &wide))
        return AVIERR_BADPARAM;
    ComPtr<IPersistFile> persist;
    HRESULT hr = pFile->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.Address()));
    if (hr == S_OK)
        hr = persist->Load(wide.data(), dwMode);
    // The note is read from the same file object whose load failed, and a caller that does not
    // want it passes null.
    if (hr != S_OK && pNote != nullptr)
        *pNote = ReadFrameNote(pFile);
    return hr;
}

FrameNote ReadFrameNote(IAVIFile* pFile)
{
    FrameNote note = {-1, 0, S_OK, "", ""};
    LONG cb = LONG(sizeof note);
    // cb goes in as the room available and must still be the full size afterwards. Otherwise the
    // defaults are put back, since the call may have filled part of the note.
    if (pFile->ReadData(ckidFrameNote, &note, &cb) != S_OK || cb != LONG(sizeof note))
        note = {-1, 0, S_OK, "", ""};
    // The last character of both texts is forced to zero so that they end within their arrays
    // whatever the handler wrote.
    note.szFormat[kNoteFormatChars - 1] = 0;
    note.szReason[kNoteReasonChars - 1] = 0;
    return note;
}

HRESULT CSequenceReader::Open(const std::string& path)
{
    HRESULT hr = OpenHandlerFile(path, OF_READ | OF_SHARE_DENY_WRITE, m_file.Address(), &m_openNote);
    // Each step needs the one before it, so hr ends up as the first failure and the steps after it
    // are skipped.
    if (hr == S_OK)
        hr = m_file->GetStream(m_stream.Address(), streamtypeVIDEO, 0);
    if (hr == S_OK)
        hr = m_file->Info(&m_fileInfo, sizeof m_fileInfo);
    if (hr == S_OK)
        hr = m_stream->Info(&m_streamInfo, sizeof m_streamInfo);
    return hr;
}

void CSequenceReader::SetRate(DWORD dwRate, DWORD dwScale)
{
    // Changes only the reader's own copies of the two info blocks, not the handler's. It has to
    // follow Open, which fills both anew.
    m_fileInfo.dwRate = m_streamInfo.dwRate = dwRate;
    m_fileInfo.dwScale = m_streamInfo.dwScale = dwScale;
}

HRESULT CSequenceReader::ReadFormat(LONG n, ByteVector* pFormat)
{
    LONG cb = 0;
    // The first call passes no buffer and only asks for the size; the second one fills the buffer.
    HRESULT hr = m_stream->ReadFormat(n, nullptr, &cb);
    if (hr != S_OK)
        return hr;
    pFormat->resize(size_t(cb));  // the call fills every byte; a kept buffer is not cleared first
    return m_stream->ReadFormat(n, pFormat->data(), &cb);
}

HRESULT CSequenceReader::ReadBits(LONG n, ByteVector* pBits)
{
    LONG cb = 0;
    // The size is asked for each frame anew, so frames of different sizes can be read into one
    // buffer.
    HRESULT hr = m_stream->Read(n, 1, nullptr, 0, &cb, nullptr);
    if (hr != S_OK)
        return hr;
    pBits->resize(size_t(cb));
    return m_stream->Read(n, 1, pBits->data(), cb, nullptr, nullptr);
}

HRESULT CSequenceWriter::Create(const std::string& path, const AVISTREAMINFOW& info)
{
    HRESULT hr = OpenHandlerFile(path, OF_CREATE | OF_WRITE, m_file.Address());
    // Works on a copy, so the caller's info keeps its own start while the new stream begins at 0.
    AVISTREAMINFOW si = info;
    si.dwStart = 0;
    if (hr == S_OK)
        hr = m_file->CreateStream(m_stream.Address(), &si);
    return hr;
}

HRESULT CSequenceWriter::WriteFrame(const ByteVector& format, const ByteVector& bits, const char** ppszStep)
{
    // The format goes to the handler only when it differs from the last one accepted. It is kept
    // after success alone, so a refused format is tried again with the next frame. ppszStep names
    // the call under way, which tells the caller where a failure came from.
    if (format != m_format) {
        *ppszStep = "SetFormat";
        HRESULT hr = m_stream->SetFormat(0, const_cast<BYTE*>(format.data()), LONG(format.size()));
        if (hr != S_OK)
            return hr;
        m_format = format;
    }
    *ppszStep = "Write";
    // A start of -1 appends the frame to the end of the stream, so frames have to be passed in
    // their final order.
    return m_stream->Write(-1, 1, const_cast<BYTE*>(bits.data()), LONG(bits.size()), AVIIF_KEYFRAME, nullptr, nullptr);
}
