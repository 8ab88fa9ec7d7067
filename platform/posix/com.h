// The COM interfaces the handler implements or calls, for the native build: abstract classes whose
// virtual functions stand in the documented slot order, so an interface pointer is a pointer to a
// table of methods exactly as on Windows.
#pragma once

#include "win_types.h"

// Implementations declare their methods with this pair so that the calling convention always
// matches the STDMETHODCALLTYPE of the pure virtual being overridden. The second form is for
// methods that return something other than HRESULT, as AddRef and Release do.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// Pointer-sized, so a host can pass an address through it, for example in IAVIStream::Create.
typedef LONG_PTR LPARAM;

// There is no virtual destructor on purpose of layout: it would take table slots and shift the
// methods of every interface derived from this one. An object is therefore destroyed by its own
// Release and must not be deleted through an interface pointer.
struct IUnknown {
    // A successful call hands out a counted reference, which the caller gives back with Release.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

struct IPersist : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

// GetClassID, inherited from IPersist, takes slot 3 after the three of IUnknown, so IsDirty is
// slot 4. New methods cannot be added between these without moving the later ones.
struct IPersistFile : public IPersist {
    // S_OK means changed and S_FALSE means unchanged. Both are success codes, so the result has to
    // be compared with S_OK and not tested with SUCCEEDED.
    virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
    virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR pszFileName) = 0;
    // The string comes from CoTaskMemAlloc and the caller frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) = 0;
};

// Only the 64-bit view exists here, so code that must build natively as well uses QuadPart and not
// the LowPart and HighPart halves of the SDK's union.
typedef union _LARGE_INTEGER {
    int64_t QuadPart;
} LARGE_INTEGER;
typedef union _ULARGE_INTEGER {
    uint64_t QuadPart;
} ULARGE_INTEGER;

// Read may succeed with fewer bytes than cb, as at the end of a stream, so a caller that needs
// them all checks *pcbRead too.
struct ISequentialStream : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

// Read and Write come from ISequentialStream in slots 3 and 4, which puts Seek in slot 5.
struct IStream : public ISequentialStream {
    virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                             ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    // An untyped pointer stands where the SDK has STATSTG*. The slot and the size of the argument
    // stay the same.
    virtual HRESULT STDMETHODCALLTYPE Stat(void* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) = 0;
};
typedef IStream* LPSTREAM;

#define MSHCTX_LOCAL 0
#define MSHCTX_NOSHAREDMEM 1
#define MSHCTX_DIFFERENTMACHINE 2
#define MSHCTX_INPROC 3
#define MSHLFLAGS_NORMAL 0

// The sending side calls GetUnmarshalClass, GetMarshalSizeMax and MarshalInterface, in that order.
// The data written to the stream is later consumed by UnmarshalInterface or, if nobody unmarshals
// it, given up through ReleaseMarshalData.
struct IMarshal : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext,
                                                        void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext,
                                                        void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                       void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD dwReserved) = 0;
};

// ReadData stands before WriteData here, while IAVIFile has them the other way round. Both orders
// are the slot orders of the Windows interfaces, so they must not be made alike.
struct IAVIStream : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Create(LPARAM lParam1, LPARAM lParam2) = 0;
    virtual HRESULT STDMETHODCALLTYPE Info(AVISTREAMINFOW* psi, LONG lSize) = 0;
    // Returns a sample position and not an HRESULT; -1 means that no sample was found.
    virtual LONG STDMETHODCALLTYPE FindSample(LONG lPos, LONG lFlags) = 0;
    // *lpcbFormat goes both ways: the size of the buffer on entry, the size of the format on
    // return.
    virtual HRESULT STDMETHODCALLTYPE ReadFormat(LONG lPos, LPVOID lpFormat, LONG* lpcbFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFormat(LONG lPos, LPVOID lpFormat, LONG cbFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE Read(LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer,
                                           LONG* plBytes, LONG* plSamples) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer,
                                            DWORD dwFlags, LONG* plSampWritten, LONG* plBytesWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LONG lStart, LONG lSamples) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadData(DWORD fcc, LPVOID lp, LONG* lpcb) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteData(DWORD fcc, LPVOID lp, LONG cb) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInfo(AVISTREAMINFOW* plInfo, LONG cbInfo) = 0;
};
typedef IAVIStream* PAVISTREAM;

struct IAVIFile : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Info(AVIFILEINFOW* pfi, LONG lSize) = 0;
    // lParam counts among the streams of type fccType, or among all of them when fccType is 0. The
    // stream returned carries a reference that the caller releases.
    virtual HRESULT STDMETHODCALLTYPE GetStream(PAVISTREAM* ppStream, DWORD fccType, LONG lParam) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStream(PAVISTREAM* ppStream, AVISTREAMINFOW* psi) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteData(DWORD ckid, LPVOID lpData, LONG cbData) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadData(DWORD ckid, LPVOID lpData, LONG* lpcbData) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndRecord() = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteStream(DWORD fccType, LONG lParam) = 0;
};
typedef IAVIFile* PAVIFILE;

// Interface identifiers, with their published values (guids.cpp).
extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;
extern "C" const IID IID_IPersist;
extern "C" const IID IID_IPersistFile;
extern "C" const IID IID_IMarshal;
extern "C" const IID IID_IStream;
extern "C" const IID IID_IAVIFile;
extern "C" const IID IID_IAVIStream;
extern "C" const CLSID CLSID_StdMarshal;

typedef IMarshal* LPMARSHAL;

// ---- COM calls (com_api.cpp) ----
LPVOID CoTaskMemAlloc(SIZE_T cb);
// Takes only blocks that came from CoTaskMemAlloc, because com_api.cpp pairs the two as operator
// new and operator delete. Null is allowed.
void CoTaskMemFree(LPVOID pv);
// The text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case, in a block from CoTaskMemAlloc.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
// A stand-in for the standard marshaler that records how it was called (instrument.h).
HRESULT CoGetStandardMarshal(REFIID riid, IUnknown* pUnk, DWORD dwDestContext, LPVOID pvDestContext, DWORD mshlflags,
                             LPMARSHAL* ppMarshal);
