// The handler object: one COM object that is at once the AVI file, its one video stream, its
// persistence and its own marshaler, plus the frame path pattern and the one-frame cache that the
// codecs fill and drain.
#pragma once

#include "codecs/formats.h"
#include "core/frame_note.h"

struct CImageSequence;
struct CReadAhead;

// {5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}
extern const CLSID CLSID_ImageSequence;
// The AVIFile runtime's simple unmarshaler, {00020009-0000-0000-C000-000000000046}.
extern const CLSID CLSID_AVISimpleUnMarshal;

// ---- Sub-objects: one interface table each, and the way back to the object ----

// The non-delegating unknown; its count is the object's.
class CSequenceUnknown : public IUnknown {
public:
    CImageSequence* m_pSequence;
    ULONG m_cRef;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
};

class CSequenceFile : public IAVIFile {
public:
    CImageSequence* m_pSequence;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Info(AVIFILEINFOW* pfi, LONG lSize) override;
    STDMETHODIMP GetStream(PAVISTREAM* ppStream, DWORD fccType, LONG lParam) override;
    STDMETHODIMP CreateStream(PAVISTREAM* ppStream, AVISTREAMINFOW* psi) override;
    STDMETHODIMP WriteData(DWORD ckid, LPVOID lpData, LONG cbData) override;
    STDMETHODIMP ReadData(DWORD ckid, LPVOID lpData, LONG* lpcbData) override;
    STDMETHODIMP EndRecord() override;
    STDMETHODIMP DeleteStream(DWORD fccType, LONG lParam) override;
};

class CSequenceStream : public IAVIStream {
public:
    CImageSequence* m_pSequence;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Create(LPARAM lParam1, LPARAM lParam2) override;
    STDMETHODIMP Info(AVISTREAMINFOW* psi, LONG lSize) override;
    STDMETHODIMP_(LONG) FindSample(LONG lPos, LONG lFlags) override;
    STDMETHODIMP ReadFormat(LONG lPos, LPVOID lpFormat, LONG* lpcbFormat) override;
    STDMETHODIMP SetFormat(LONG lPos, LPVOID lpFormat, LONG cbFormat) override;
    STDMETHODIMP Read(LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer, LONG* plBytes,
                      LONG* plSamples) override;
    STDMETHODIMP Write(LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer, DWORD dwFlags,
                       LONG* plSampWritten, LONG* plBytesWritten) override;
    STDMETHODIMP Delete(LONG lStart, LONG lSamples) override;
    STDMETHODIMP ReadData(DWORD fcc, LPVOID lp, LONG* lpcb) override;
    STDMETHODIMP WriteData(DWORD fcc, LPVOID lp, LONG cb) override;
    STDMETHODIMP SetInfo(AVISTREAMINFOW* plInfo, LONG cbInfo) override;
};

class CSequencePersist : public IPersistFile {
public:
    CImageSequence* m_pSequence;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(LPCOLESTR pszFileName, DWORD dwMode) override;
    STDMETHODIMP Save(LPCOLESTR pszFileName, BOOL fRemember) override;
    STDMETHODIMP SaveCompleted(LPCOLESTR pszFileName) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName) override;
};

class CSequenceMarshal : public IMarshal {
public:
    CImageSequence* m_pSequence;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                   DWORD mshlflags, CLSID* pCid) override;
    STDMETHODIMP GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                   DWORD mshlflags, DWORD* pSize) override;
    STDMETHODIMP MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                  void* pvDestContext, DWORD mshlflags) override;
    STDMETHODIMP UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override;
    STDMETHODIMP ReleaseMarshalData(IStream* pStm) override;
    STDMETHODIMP DisconnectObject(DWORD dwReserved) override;
};

// ---- The object ----

struct CImageSequence {
    CSequenceUnknown m_unknown;
    CSequenceFile m_file;
    CSequenceStream m_stream;
    CSequencePersist m_persist;
    CSequenceMarshal m_marshal;
    IUnknown* m_pUnkOuter;  // the controlling unknown; not counted

    // Frame path pattern: frame n lives in the file numbered m_lFirst + n, whose path is the
    // pattern with that number written over its digit run.
    LONG m_lFirst;
    DWORD m_lLimit;  // largest number the digit field holds; 0 without a digit run
    LPWSTR m_pszPattern;    // the frame file's path, in the long form where it needs one; null: none
    int m_iDigits;          // where the digit run starts in it
    int m_cDigits;          // the run's width; 0 for a name without one
    LPWSTR m_pszFramePath;  // room for a frame's path and for its temporary file's, m_cchPathRoom
    LPWSTR m_pszTempPath;   // characters each, terminators included (one block with the first)
    int m_cchPathRoom;

    LONG m_lCached;      // frame whose format the cache holds, or -1
    BOOL m_fBitsCached;  // and whether the bits block holds its rows too (else they are left in
                         // its file, or were handed out straight from there and are read again
                         // into the cache should the frame's rows be asked for once more)

    AVIFILEINFOW m_avifi;
    AVISTREAMINFOW m_avisi;
    BOOL m_fHasStream;

    // The one-frame cache.
    CFrameCache m_frame;
    // The format SetFormat gave for the frames written, in a locked block of its own, so that a
    // frame read between SetFormat and Write changes nothing written. Null until one is set.
    LPBITMAPINFOHEADER m_lpWriteFormat;
    LONG m_cbWriteFormat;

    BOOL m_fDirty;
    DWORD m_mode;  // the open mode given to Load

    // Read-ahead: the per-user bounds read at Load, the frame the host read last, and the ring with
    // its workers once the host reads in order (null before, and when it cannot run).
    DWORD m_cReadAheadFrames;  // 0: off
    DWORD m_cbReadAheadBytes;
    LONG m_lLastRead;
    HRESULT m_hrLastRead;
    CReadAhead* m_pReadAhead;
    FrameNote m_note;  // how the last frame load went, for IAVIFile::ReadData
};

// ---- Frame cache (frame_cache.cpp) ----

// Makes the cache hold frame n, decoding its file unless it is held already or decoded ahead: its
// rows too when fRows is TRUE, else at least its format (plain rows may stay in the file, see
// CFrameCache). Each load is noted in m_note.
HRESULT LoadFrame(CImageSequence* ps, LONG n, BOOL fRows);
// Notes how the load of frame n went, for IAVIFile::ReadData (pszFormat may be null).
void NoteFrame(CImageSequence* ps, LONG n, HRESULT hr, const char* pszFormat, const char* pszReason);
// Decodes the frame file into the frame, widened to 8 bits (AVIERR_FILEOPEN for no path); the work
// of LoadFrame and of the read-ahead's workers. It calls no COM and touches nothing but the frame.
HRESULT DecodeFrame(CFrameCache* pfc, LPCWSTR pszPath);
// Delivers frame n's m_cbBits bytes of rows to pbTo, as a host takes them: straight from the file
// the first time where they were left there, from the cache otherwise. Frame n's format is cached.
HRESULT DeliverFrameRows(CImageSequence* ps, LONG n, BYTE* pbTo);
// Forgets the cached frame: none is held, and the file of rows left there is closed.
void ForgetCachedFrame(CImageSequence* ps);
// Writes frame n from the pixel buffer in FormatToWrite's format, encoded as the pattern's
// extension names. The frame is written to a temporary file of a name no other file has, in the
// same folder, and moved over its file only once complete: on any failure the old file stays as
// it was and no temporary file remains.
HRESULT StoreFrame(CImageSequence* ps, LONG n, const BYTE* pbBits, LONG cbBits);
// The format a frame is written in: the one SetFormat stored, or, for a sequence opened for writing
// without SetFormat, the cached frame's. Null (size 0) when there is neither.
LPBITMAPINFOHEADER FormatToWrite(const CImageSequence* ps, LONG* pcbFormat);
// Releases the format set for writing: pointer null, size 0.
void FreeWriteFormat(CImageSequence* ps);

// ---- Read-ahead (read_ahead.cpp) ----

// The bounds of one object's ring: frames ahead, and bytes of their blocks together. The defaults
// suit a 32-bit host; the per-user values ReadAhead (frames, 0 = off) and ReadAheadMegabytes under
// HKEY_CURRENT_USER\Software\imgseq change them. The host decodes too while it would wait, so
// three workers make four decoders: twice as many frames keep them all decoding while the host
// takes and copies the frames done (a ring of four left them waiting for a free slot).
constexpr DWORD kReadAheadDefaultFrames = 8;
constexpr DWORD kReadAheadMaxFrames = 16;
constexpr DWORD kReadAheadDefaultMegabytes = 256;
constexpr DWORD kReadAheadMaxMegabytes = 2048;

// Reads the per-user bounds into the object (at Load).
void ReadReadAheadSettings(CImageSequence* ps);

// How a ring would be laid out for frames of cbFrame bytes with lAhead frames after the one the
// host reads: slots = min(frames, bytes / cbFrame, lAhead), so never more than one for a frame over
// half the bytes and none for one over all of them, nor more than there are frames to decode; each
// slot's frame may take bytes / slots; workers = min(processors - 1, slots). No ring (all 0) when
// no frame follows or no processor is to spare.
struct ReadAheadPlan {
    DWORD cSlots;
    DWORD cbSlotLimit;
    DWORD cThreads;
};
ReadAheadPlan PlanReadAhead(DWORD cFrames, DWORD cbBytes, DWORD cbFrame, DWORD cProcessors, LONG lAhead);

// When the read-ahead holds frame n, moves it into the cache (waiting for a worker still decoding
// it) and answers S_OK. S_FALSE when the caller decodes n itself: not decoded ahead, failed there
// (decoded again so that its result comes as it always has), or no read-ahead. A frame outside
// the ring gives up the ring's frames: the host has jumped. A read in order after a good one
// starts the read-ahead from n + 1 (or lets it go on from there), before the caller decodes n.
HRESULT TakeReadAheadFrame(CImageSequence* ps, LONG n);
// Notes that the host read frame n with result hr.
void NoteFrameRead(CImageSequence* ps, LONG n, HRESULT hr);
// Stops the workers, waits for them to end and frees the ring; before the object's blocks go.
void StopReadAhead(CImageSequence* ps);
// Waits until the workers have done all they can for now: every slot done, or nothing left to
// take. For tests, whose reads would otherwise race the workers.
void SettleReadAhead(CImageSequence* ps);

// Read-ahead threads started and not yet waited for, in all objects together (changed atomically):
// the module stays loaded while any runs.
extern LONG g_cReadAheadThreads;

// ---- Frame path pattern (frame_path.cpp) ----

// Sets the pattern for the frame file pszPath: m_lFirst is the number its name ends in (0 with the
// name as the one file when it has no usable digit run: none before the extension, only digits, or
// more than 9 of them) and m_lLimit the largest number the run holds. A name whose frame paths could
// pass MAX_PATH - 1 characters takes its full path's long form. AVIERR_BADPARAM, leaving no pattern,
// for a name that cannot serve: none, past 32767 characters, or with a directory, file name or
// extension past 255; AVIERR_MEMORY when the pattern's block cannot be had.
HRESULT SetFramePattern(CImageSequence* ps, LPCWSTR pszPath);
// Frees the pattern and its room; the object then has none, and FormatFramePath refuses.
void FreeFramePattern(CImageSequence* ps);
// Formats the path of file number lNumber into m_pszFramePath and returns it; null when there is
// no pattern or the number is negative. A name without a digit run formats to itself.
LPCWSTR FormatFramePath(CImageSequence* ps, LONG lNumber);
// The same for any pattern, its digit run at iDigits and cDigits wide (0: none), into pszOut of
// cchRoom characters: for the read-ahead's workers, which format their own paths.
LPCWSTR FormatPatternPath(LPCWSTR pszPattern, int iDigits, int cDigits, int cchRoom, LONG lNumber, LPWSTR pszOut);
// True when the path names an existing file that can be opened (not a directory).
BOOL FrameFileExists(LPCWSTR pszPath);

// ---- Per-user settings (user_settings.cpp) ----

// The key under HKEY_CURRENT_USER that holds them, and the value that names the frame rate.
extern const char kUserSettingsKey[];
extern const char kFrameRateValue[];
// The string value pszName of the settings key into psz (cb bytes, terminated): ERROR_SUCCESS, or
// ERROR_FILE_NOT_FOUND when neither the key nor the value is there, ERROR_INVALID_DATA for a value
// that is not a REG_SZ, ERROR_MORE_DATA for one that does not fit, or the registry's own failure.
LONG ReadUserSetting(LPCSTR pszName, LPSTR psz, DWORD cb);
// The number value pszName of the settings key, a REG_DWORD or a REG_SZ of decimal digits (at
// most 1000000000); FALSE, leaving *pdw, when it is absent or neither.
BOOL ReadUserNumber(LPCSTR pszName, DWORD* pdw);
// A frame rate as the user writes it: "N", "N/D" or a decimal "N.F" (up to 6 digits after the point,
// given in lowest terms), spaces around it allowed; rate and scale each at most 1000000000 and the
// rate above 0 and at most 1000 frames a second. FALSE, with the outputs untouched, for anything else.
BOOL ParseFrameRate(LPCSTR psz, DWORD* pdwRate, DWORD* pdwScale);
// The rate a loaded sequence gets: the FrameRate setting, or 30/1 when it is absent or unusable.
// FALSE when a value is there but cannot be used (the rate is then 30/1), so that a caller can say so.
BOOL ReadFrameRate(DWORD* pdwRate, DWORD* pdwScale);

// ---- The object's life (sequence.cpp) ----

// Makes a handler object and answers riid on it; the only way an object is made.
HRESULT CreateImageSequence(IUnknown* pUnkOuter, REFIID riid, void** ppv);

// References held on all handler objects together (changed atomically), and the module whose
// string resources name the stream and the file type.
extern LONG g_cObjects;
extern HINSTANCE g_hModule;
