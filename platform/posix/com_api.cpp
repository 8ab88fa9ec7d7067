// The COM calls of the native build: task memory, the text form of a class identifier, and a
// standard marshaler that records what it is asked, so a test sees what was handed on to it.
#include "com.h"
#include "instrument.h"

#include <new>

namespace {

// One record shared by all marshaler objects: each call overwrites the details of the call before,
// so a test reads it before making the next one.
PlatformStandardMarshalLog g_log = {};
// The results to answer with, for CoGetStandardMarshal and for the marshaler's methods. Both stay
// S_OK until PlatformResetStandardMarshal sets others.
HRESULT g_hrGet = S_OK;
HRESULT g_hrMethod = S_OK;

// Replaces every detail of the last call but leaves cGets, cLive and pUnkGiven alone, since those
// belong to CoGetStandardMarshal and the objects' lifetime.
void Record(const char* pszMethod, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
            DWORD mshlflags, IStream* pStm)
{
    g_log.pszMethod = pszMethod;
    g_log.iid = riid;
    g_log.pv = pv;
    g_log.dwDestContext = dwDestContext;
    g_log.pvDestContext = pvDestContext;
    g_log.mshlflags = mshlflags;
    g_log.pStm = pStm;
}

// Does no marshaling: each IMarshal method records its arguments and answers with g_hrMethod.
class CStandardMarshal final : public IMarshal {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // *ppv is already null here, so a refused interface leaves the caller no stale pointer.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMarshal))
            return E_NOINTERFACE;
        *ppv = static_cast<IMarshal*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        if (--m_cRef != 0)
            return m_cRef;
        // Balances the increment in CoGetStandardMarshal, so a count above zero shows a reference
        // still held.
        g_log.cLive--;
        delete this;
        return 0;
    }
    STDMETHODIMP GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                   DWORD mshlflags, CLSID* pCid) override
    {
        Record("GetUnmarshalClass", riid, pv, dwDestContext, pvDestContext, mshlflags, nullptr);
        // The output is written only for exactly S_OK; with any other result set, even a success
        // code, the caller's variable keeps its value.
        if (g_hrMethod == S_OK && pCid != nullptr)
            *pCid = CLSID_StdMarshal;
        return g_hrMethod;
    }
    STDMETHODIMP GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                   DWORD mshlflags, DWORD* pSize) override
    {
        Record("GetMarshalSizeMax", riid, pv, dwDestContext, pvDestContext, mshlflags, nullptr);
        if (g_hrMethod == S_OK && pSize != nullptr)
            *pSize = kPlatformStandardMarshalSize;
        return g_hrMethod;
    }
    STDMETHODIMP MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                  DWORD mshlflags) override
    {
        Record("MarshalInterface", riid, pv, dwDestContext, pvDestContext, mshlflags, pStm);
        return g_hrMethod;
    }
    STDMETHODIMP UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override
    {
        Record("UnmarshalInterface", riid, nullptr, 0, nullptr, 0, pStm);
        if (ppv != nullptr)
            *ppv = nullptr;
        // No object can be produced, so S_OK becomes E_NOTIMPL, and the caller does not see
        // success beside a null pointer.
        return g_hrMethod == S_OK ? E_NOTIMPL : g_hrMethod;
    }
    STDMETHODIMP ReleaseMarshalData(IStream* pStm) override
    {
        // The method has no interface parameter, so IID_IUnknown fills the field.
        Record("ReleaseMarshalData", IID_IUnknown, nullptr, 0, nullptr, 0, pStm);
        return g_hrMethod;
    }
    STDMETHODIMP DisconnectObject(DWORD) override
    {
        Record("DisconnectObject", IID_IUnknown, nullptr, 0, nullptr, 0, nullptr);
        return g_hrMethod;
    }

private:
    // The first reference belongs to the caller of CoGetStandardMarshal, which therefore makes no
    // AddRef.
    ULONG m_cRef = 1;
};

}  // namespace

// Reports failure as null instead of throwing, and turns a request for zero bytes into one byte.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return ::operator new(cb > 0 ? cb : 1, std::nothrow); }

void CoTaskMemFree(LPVOID pv) { ::operator delete(pv); }

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    static const char s_achHex[] = "0123456789ABCDEF";
    if (lplpsz == nullptr)
        return E_INVALIDARG;
    *lplpsz = nullptr;
    // The bytes in text order: Data1, Data2 and Data3 as numbers, then Data4 as it stands.
    BYTE ab[16] = {
        BYTE(rclsid.Data1 >> 24), BYTE(rclsid.Data1 >> 16), BYTE(rclsid.Data1 >> 8), BYTE(rclsid.Data1),
        BYTE(rclsid.Data2 >> 8),  BYTE(rclsid.Data2),       BYTE(rclsid.Data3 >> 8), BYTE(rclsid.Data3),
    };
    for (int i = 0; i < 8; i++)
        ab[8 + i] = rclsid.Data4[i];
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39.
    LPOLESTR psz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (psz == nullptr)
        return E_OUTOFMEMORY;
    int ich = 0;
    psz[ich++] = '{';
    for (int i = 0; i < 16; i++) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            psz[ich++] = '-';
        // The high half comes first: a byte 0x3F becomes '3', then 'F'.
        psz[ich++] = OLECHAR(s_achHex[ab[i] >> 4]);
        psz[ich++] = OLECHAR(s_achHex[ab[i] & 15]);
    }
    psz[ich++] = '}';
    psz[ich] = 0;
    *lplpsz = psz;
    return S_OK;
}

HRESULT CoGetStandardMarshal(REFIID riid, IUnknown* pUnk, DWORD dwDestContext, LPVOID pvDestContext, DWORD mshlflags,
                             LPMARSHAL* ppMarshal)
{
    // Counted and recorded before any check, so requests that fail show in the log as well.
    g_log.cGets++;
    g_log.pUnkGiven = pUnk;
    Record("CoGetStandardMarshal", riid, nullptr, dwDestContext, pvDestContext, mshlflags, nullptr);
    if (ppMarshal == nullptr)
        return E_INVALIDARG;
    *ppMarshal = nullptr;
    // Any result other than S_OK ends here with *ppMarshal null and no object made.
    if (g_hrGet != S_OK)
        return g_hrGet;
    CStandardMarshal* p = new (std::nothrow) CStandardMarshal;
    if (p == nullptr)
        return E_OUTOFMEMORY;
    g_log.cLive++;
    *ppMarshal = p;
    return S_OK;
}

// A reference to the live record, not a snapshot: later calls change what the caller sees through
// it.
const PlatformStandardMarshalLog& PlatformStandardMarshal() { return g_log; }

void PlatformResetStandardMarshal(HRESULT hrGet, HRESULT hrMethod)
{
    // Objects handed out earlier still lower cLive when released, so the count outlives the reset.
    // Cleared with one object alive, it would drop to -1 on that object's last Release.
    LONG cLive = g_log.cLive;
    g_log = {};
    g_log.cLive = cLive;
    g_hrGet = hrGet;
    // Methods read this at the time of the call, so marshalers that already exist answer with the
    // new result too.
    g_hrMethod = hrMethod;
}
