// Fixtures for the tests that drive the handler as a host does: handler objects made through the
// class factory, an outer object that aggregates one, a memory stream for marshal data, BMP
// frame files built from bytes, and an object with its stream opened or created.
#pragma once

#include "server/resource_strings.h"
#include "server/server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// An outer object for aggregation: counts its own references and answers every interface but
// IUnknown from the inner object it holds.
class COuterUnknown : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return m_pInner != nullptr ? m_pInner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    ULONG m_cRef = 1;
    IUnknown* m_pInner = nullptr;  // the inner unknown, whose one reference the outer owns
};

// An IStream over bytes in memory; Write can be made to fail, Read to come back short.
class CMemoryStream : public IStream {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        ULONG cbLeft = ULONG(m_bytes.size() - m_iRead);
        ULONG cbDone = cb < cbLeft ? cb : cbLeft;
        memcpy(pv, m_bytes.data() + m_iRead, cbDone);
        m_iRead += cbDone;
        if (pcbRead != nullptr)
            *pcbRead = cbDone;
        return S_OK;  // a short read at the end is no error for a stream
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (m_hrWrite != S_OK)
            return m_hrWrite;
        const BYTE* pb = static_cast<const BYTE*>(pv);
        m_bytes.insert(m_bytes.end(), pb, pb + cb);
        if (pcbWritten != nullptr)
            *pcbWritten = cb;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(void*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

    Bytes m_bytes;
    size_t m_iRead = 0;
    HRESULT m_hrWrite = S_OK;
};

// A handler object made as a host makes one, asked for riid; null when that fails.
template <class T>
T* NewHandler(REFIID riid, IUnknown* pUnkOuter = nullptr)
{
    IClassFactory* pFactory = nullptr;
    if (DllGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) != S_OK)
        return nullptr;
    T* p = nullptr;
    HRESULT hr = pFactory->CreateInstance(pUnkOuter, riid, reinterpret_cast<void**>(&p));
    pFactory->Release();
    return hr == S_OK ? p : nullptr;
}

// The object behind any of its interface pointers, for looking at its fields.
inline CImageSequence* SequenceOf(IAVIFile* pFile) { return static_cast<CSequenceFile*>(pFile)->m_pSequence; }

inline HRESULT LoadPath(IAVIFile* pFile, const std::string& path, DWORD dwMode)
{
    IPersistFile* pPersist = nullptr;
    HRESULT hr = pFile->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pPersist));
    if (hr != S_OK)
        return hr;
    std::u16string wide = Widen(path);
    hr = pPersist->Load(wide.c_str(), dwMode);
    pPersist->Release();
    return hr;
}

// A packed-DIB format: the 40-byte header and cColors colour entries (each entry i is i, i, i, 0).
inline Bytes DibFormat(LONG lWidth, LONG lHeight, WORD wBits, DWORD cColors)
{
    DWORD cbRow = ((DWORD(lWidth) * wBits + 31) / 32) * 4;
    Bytes b;
    PutDword(&b, 40);
    PutDword(&b, DWORD(lWidth));
    PutDword(&b, DWORD(lHeight));
    PutWord(&b, 1);
    PutWord(&b, wBits);
    PutDword(&b, BI_RGB);
    PutDword(&b, cbRow * DWORD(lHeight < 0 ? -lHeight : lHeight));
    PutDword(&b, 0);
    PutDword(&b, 0);
    PutDword(&b, cColors);
    PutDword(&b, 0);
    for (DWORD i = 0; i < cColors; i++)
        for (BYTE v : {BYTE(i), BYTE(i), BYTE(i), BYTE(0)})
            b.push_back(v);
    return b;
}

// Rows for a format of DibFormat, filled with a pattern that depends on seed.
inline Bytes DibRows(LONG lWidth, LONG lHeight, WORD wBits, int seed)
{
    Bytes rows(((DWORD(lWidth) * wBits + 31) / 32) * 4 * DWORD(lHeight));
    for (size_t i = 0; i < rows.size(); i++)
        rows[i] = uint8_t(i * 7 + seed * 31);
    return rows;
}

// A BMP file as the handler writes one: file header, format, rows.
inline Bytes BmpFile(const Bytes& format, const Bytes& rows)
{
    Bytes b = {'B', 'M'};
    PutDword(&b, DWORD(14 + format.size() + rows.size()));
    PutDword(&b, 0);
    PutDword(&b, DWORD(14 + format.size()));
    b.insert(b.end(), format.begin(), format.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

inline Bytes SmallBmp(LONG lWidth, LONG lHeight, int seed)
{
    return BmpFile(DibFormat(lWidth, lHeight, 24, 0), DibRows(lWidth, lHeight, 24, seed));
}

// Writes files prefix + number (zero-padded to cDigits) + ".bmp" for each number of [lFrom, lTo].
inline void WriteBmpRun(const CTempDir& dir, const std::string& prefix, int cDigits, long lFrom, long lTo)
{
    for (long n = lFrom; n <= lTo; n++) {
        char sz[32];
        snprintf(sz, sizeof sz, "%0*ld.bmp", cDigits, n);
        WriteFileBytes(dir.File(prefix + sz), SmallBmp(2, 2, int(n)));
    }
}

// A handler object and its stream, released together.
struct OpenStream {
    IAVIFile* pFile = nullptr;
    IAVIStream* pStream = nullptr;
    CImageSequence* ps = nullptr;

    ~OpenStream()
    {
        if (pStream != nullptr)
            pStream->Release();
        if (pFile != nullptr)
            pFile->Release();
    }

    // Opens existing frames.
    void Open(const std::string& path, DWORD dwMode = OF_READ)
    {
        pFile = NewHandler<IAVIFile>(IID_IAVIFile);
        ASSERT_NE(pFile, nullptr);
        ps = SequenceOf(pFile);
        ASSERT_EQ(LoadPath(pFile, path, dwMode), S_OK);
        ASSERT_EQ(pFile->GetStream(&pStream, 0, 0), S_OK);
    }

    // Creates a new sequence with its stream (dwStart as given).
    void Create(const std::string& path, DWORD dwMode = OF_CREATE | OF_WRITE, DWORD dwStart = 0)
    {
        pFile = NewHandler<IAVIFile>(IID_IAVIFile);
        ASSERT_NE(pFile, nullptr);
        ps = SequenceOf(pFile);
        ASSERT_EQ(LoadPath(pFile, path, dwMode), S_OK);
        AVISTREAMINFOW si = {};
        si.fccType = streamtypeVIDEO;
        si.dwStart = dwStart;
        ASSERT_EQ(pFile->CreateStream(&pStream, &si), S_OK);
    }

    HRESULT SetFormat(const Bytes& format)
    {
        return pStream->SetFormat(0, const_cast<BYTE*>(format.data()), LONG(format.size()));
    }

    HRESULT Write(LONG lStart, const Bytes& rows, LONG lSamples = 1, DWORD dwFlags = AVIIF_KEYFRAME)
    {
        return pStream->Write(lStart, lSamples, const_cast<BYTE*>(rows.data()), LONG(rows.size()), dwFlags, nullptr,
                              nullptr);
    }
};

inline Bytes ReadFormatBytes(IAVIStream* pStream, LONG n)
{
    LONG cb = 0;
    EXPECT_EQ(pStream->ReadFormat(n, nullptr, &cb), S_OK);
    Bytes format(size_t(cb > 0 ? cb : 0));
    EXPECT_EQ(pStream->ReadFormat(n, format.data(), &cb), S_OK);
    return format;
}

inline Bytes ReadRows(IAVIStream* pStream, LONG n)
{
    LONG cb = 0;
    EXPECT_EQ(pStream->Read(n, 1, nullptr, 0, &cb, nullptr), S_OK);
    Bytes rows(size_t(cb > 0 ? cb : 0));
    EXPECT_EQ(pStream->Read(n, 1, rows.data(), cb, nullptr, nullptr), S_OK);
    return rows;
}
