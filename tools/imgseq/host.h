// The imgseq command as an AVIFile host: it reaches the handler only through the class factory and
// the COM interfaces, exactly as the AVIFile runtime would.
#pragma once

#include "core/frame_note.h"
#include "platform/platform.h"

#include <string>
#include <vector>

typedef std::vector<BYTE> ByteVector;

// An interface pointer that is released when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T** Address()
    {
        Reset();
        return &m_p;
    }
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }

private:
    T* m_p = nullptr;
};

// A new handler object holding the frame file path, opened with the mode as a host opens it: natively
// through the class factory and IPersistFile::Load, on Windows through the AVIFile runtime and the
// registered DLL.
// When the open fails, *pNote (if given) is the handler's note on the first frame (lFrame -1 when
// there is none).
HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile, FrameNote* pNote = nullptr);

// The path, UTF-8 text in both builds, as the wide name Load and the file system take. Bytes that
// are not UTF-8 (Linux names may hold any) are refused (false) rather than turned into replacement
// characters, which could name another file.
bool WidePath(const std::string& path, std::vector<WCHAR>* pWide);

// IPersistFile::Load of a new handler object; on failure *pNote is its note, read through
// IAVIFile::ReadData.
HRESULT LoadHandlerFile(IAVIFile* pFile, const std::string& path, DWORD dwMode, FrameNote* pNote);
// The handler's note on the frame it last loaded (lFrame -1 when it gives none).
FrameNote ReadFrameNote(IAVIFile* pFile);

// The name of a result code (AVIERR_BADFORMAT ...) and a plain reason for it.
std::string ResultName(HRESULT hr);
std::string ResultReason(HRESULT hr);

// A sequence opened for reading: the file, its stream and their descriptions.
class CSequenceReader {
public:
    // Makes a handler object, loads the frame file read-only and gets the video stream.
    HRESULT Open(const std::string& path);
    // After a failed Open, the handler's note on the first frame; after a read, on that frame.
    FrameNote Note() const { return m_file.Get() != nullptr ? ReadFrameNote(m_file.Get()) : m_openNote; }
    const AVIFILEINFOW& FileInfo() const { return m_fileInfo; }
    const AVISTREAMINFOW& StreamInfo() const { return m_streamInfo; }
    LONG Length() const { return LONG(m_streamInfo.dwLength); }
    // Describes the sequence as running at dwRate / dwScale frames a second, whatever it opened with.
    void SetRate(DWORD dwRate, DWORD dwScale);
    // The packed-DIB format and rows of frame n.
    HRESULT ReadFormat(LONG n, ByteVector* pFormat);
    HRESULT ReadBits(LONG n, ByteVector* pBits);

private:
    ComPtr<IAVIFile> m_file;
    ComPtr<IAVIStream> m_stream;
    FrameNote m_openNote = {-1, 0, S_OK, "", ""};
    AVIFILEINFOW m_fileInfo = {};
    AVISTREAMINFOW m_streamInfo = {};
};

// A new sequence: each frame is appended as a key frame, its format set whenever it changes.
class CSequenceWriter {
public:
    HRESULT Create(const std::string& path, const AVISTREAMINFOW& info);
    // The step that failed is named in *ppszStep ("SetFormat" or "Write").
    HRESULT WriteFrame(const ByteVector& format, const ByteVector& bits, const char** ppszStep);

private:
    ComPtr<IAVIFile> m_file;
    ComPtr<IAVIStream> m_stream;
    ByteVector m_format;
};
