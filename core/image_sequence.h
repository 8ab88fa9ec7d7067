// The handler object: one COM object that is at once the AVI file, its one video stream, its
// persistence and its own marshaler, plus the frame path pattern and the one-frame cache that the
// codecs fill and drain.
#pragma once

#include "platform/platform.h"

struct CImageSequence;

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

constexpr int kPatternChars = 520;  // m_szPattern, terminator included
constexpr int kFramePathBytes = 260;  // every formatted frame path, terminator included

// How the cached rows lie. A reader whose rows need only turning over (and red and blue exchanging)
// may leave them as the file has them, top row first: the copy out of the cache does the rest on the
// way, which saves a pass over the frame. Only 8- and 24-bit frames of positive height whose rows fill
// the block's rows, pad bytes included, are left so.
enum CacheRowOrder {
    kRowsBottomUp,    // as the frame's header describes them
    kRowsTopDown,     // the rows in reverse order
    kRowsTopDownRgb,  // in reverse order, and each 3-byte pixel in red, green, blue order
};

struct CImageSequence {
    CSequenceUnknown m_unknown;
    CSequenceFile m_file;
    CSequenceStream m_stream;
    CSequencePersist m_persist;
    CSequenceMarshal m_marshal;
    IUnknown* m_pUnkOuter;  // the controlling unknown; not counted

    // Frame path pattern: frame n lives in the file numbered m_lFirst + n.
    LONG m_lFirst;
    DWORD m_lLimit;  // largest number the digit field holds; 0 without a digit run
    WCHAR m_szPattern[kPatternChars];

    LONG m_lCached;  // frame held by the cache, or -1

    AVIFILEINFOW m_avifi;
    AVISTREAMINFOW m_avisi;
    BOOL m_fHasStream;

    // Frame cache: a locked format block (header and colour table) and a locked bits block.
    // The format block also holds the format set for writing.
    LPBITMAPINFOHEADER m_lpFormat;
    LONG m_cbFormat;
    LONG m_cbFormatAlloc;
    LPBYTE m_lpBits;
    DWORD m_cbBits;
    DWORD m_cbBitsAlloc;
    CacheRowOrder m_rowOrder;  // how the bits block holds the frame's rows

    BOOL m_fDirty;
    DWORD m_mode;  // the open mode given to Load
};

// ---- Locked global blocks ----

// GlobalAlloc + GlobalLock; null when either fails (the handle is then freed).
LPVOID AllocLockedBlock(UINT uFlags, SIZE_T cb);
// GlobalUnlock + GlobalFree of a block from AllocLockedBlock, found again from its pointer; null is ignored.
void FreeLockedBlock(LPVOID pv);

// ---- Frame cache (frame_cache.cpp) ----

// Makes the format block hold at least cb bytes: kept when its capacity (signed) is cb or more,
// otherwise released and reallocated with GMEM_MOVEABLE. AVIERR_MEMORY leaves no block.
HRESULT GrowFormatBlock(CImageSequence* ps, LONG cb);
// The same for the bits block, its capacity compared as unsigned.
HRESULT GrowBitsBlock(CImageSequence* ps, DWORD cb);
// Release a block: pointer null, size and capacity 0.
void FreeFormatBlock(CImageSequence* ps);
void FreeBitsBlock(CImageSequence* ps);

// A reader and a writer of the codecs (their contracts are in codecs/codecs.h).
typedef HRESULT (*FrameReader)(CImageSequence*, HMMIO);
typedef HRESULT (*FrameWriter)(CImageSequence*, HMMIO, const BYTE*, LONG);

// The reader that a file's first three bytes pb select, or null. The last rule reads the file at
// offset 128, so the file's position is undefined afterwards; *plStart is where the reader begins.
FrameReader ChooseFrameReader(const BYTE* pb, HMMIO hmmio, LONG* plStart);
// The writer that the last three characters of the path select (ASCII case ignored), or null.
FrameWriter ChooseFrameWriter(LPCSTR pszPath);

// Makes the cache hold frame n (decoding its file unless it is held already).
HRESULT LoadFrame(CImageSequence* ps, LONG n);
// Writes frame n from the pixel buffer, in the format the pattern's extension names. The frame is
// written to "<path>.tmp" and moved over its file only once complete: on any failure the old file
// stays as it was and no temporary file remains.
HRESULT StoreFrame(CImageSequence* ps, LONG n, const BYTE* pbBits, LONG cbBits);
// Copies the cached frame's m_cbBits bytes to pbTo as the header describes them, putting rows that a
// reader left in file order in their places.
void CopyCachedBits(const CImageSequence* ps, BYTE* pbTo);
// Widens a cached 1-, 2- or 4-bit image to 8 bits per pixel in place.
HRESULT ExpandToEightBits(CImageSequence* ps);
// R, G, B triples to RGBQUAD entries; the destination may start at the source (grows in place). S_OK.
HRESULT RgbToQuads(CImageSequence* ps, const BYTE* pbRgb, RGBQUAD* prgbq, LONG c);
// RGBQUAD entries to a 768-byte table of R, G, B triples, zero-filled past the count (clamped to 0..256).
void QuadsToRgb(CImageSequence* ps, const RGBQUAD* prgbq, BYTE* pbRgb, LONG c);

// The colour table of every 1-bit PCX and TIFF frame: black, then white with reserved byte 255.
extern const RGBQUAD g_aBilevelQuads[2];

// ---- Frame path pattern (frame_path.cpp) ----

// Builds the pattern for the frame file pszPath into pszPattern (kPatternChars) and its limit;
// returns the first number (0 with the whole path as pattern when the name has no usable digit run:
// no trailing digits, only digits, or more than 9 of them).
// A path that cannot serve leaves the pattern EMPTY (first number 0, limit 0): 260 characters or
// more, a directory, name or extension past 255 characters, or a pattern that would not fit
// kPatternChars or narrow to 259 bytes. FormatFramePath refuses an empty pattern, so callers test
// pszPattern[0] == 0 to report the path as unusable rather than open a shortened one.
LONG BuildFramePattern(LPCWSTR pszPath, WCHAR* pszPattern, DWORD* plLimit);
// Formats the ANSI path of file number lNumber into pszOut (kFramePathBytes). FALSE, with pszOut
// empty, when the pattern is empty or does not narrow to 259 bytes, or the path would pass 259 bytes.
BOOL FormatFramePath(LPSTR pszOut, LPCWSTR pszPattern, LONG lNumber);
// True when the path names an existing file that can be opened (not a directory).
BOOL FrameFileExists(LPCSTR pszPath);

// ---- The object's life (sequence.cpp) ----

// Makes a handler object and answers riid on it; the only way an object is made.
HRESULT CreateImageSequence(IUnknown* pUnkOuter, REFIID riid, void** ppv);

// References held on all handler objects together (changed atomically), and the module whose
// string resources name the stream and the file type.
extern LONG g_cObjects;
extern HINSTANCE g_hModule;
