// The DLL's entry points and its class factory. A factory is made afresh for every request, and
// only for CLSID_ImageSequence.
#include "server/server.h"

#include <new>

LONG g_cLocks = 0;
LONG g_cFactories = 0;

namespace {

class CImageSequenceFactory : public IClassFactory {
public:
    CImageSequenceFactory() : m_cRef(0) { InterlockedIncrement(&g_cFactories); }
    virtual ~CImageSequenceFactory() { InterlockedDecrement(&g_cFactories); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

private:
    LONG m_cRef;
};

STDMETHODIMP CImageSequenceFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CImageSequenceFactory::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CImageSequenceFactory::Release()
{
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    return ULONG(cRef);
}

STDMETHODIMP CImageSequenceFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    // An aggregated object is reached only through its inner unknown: any other interface would
    // count its references on the outer object, and nothing could ever release the new one.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
        *ppv = nullptr;
        return CLASS_E_NOAGGREGATION;
    }
    return CreateImageSequence(pUnkOuter, riid, ppv);
}

STDMETHODIMP CImageSequenceFactory::LockServer(BOOL fLock)
{
    if (fLock)
        InterlockedIncrement(&g_cLocks);
    else
        InterlockedDecrement(&g_cLocks);
    return S_OK;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD, LPVOID)
{
    g_hModule = hinstDLL;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_ImageSequence))
        return CLASS_E_CLASSNOTAVAILABLE;
    CImageSequenceFactory* pFactory = new (std::nothrow) CImageSequenceFactory();
    if (pFactory == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = pFactory->QueryInterface(riid, ppv);
    if (hr != S_OK)
        delete pFactory;
    return hr;
}

// A live factory keeps the DLL loaded too: a host may hold one without a server lock, and its
// next CreateInstance must not land in an unloaded module. So does a read-ahead thread until the
// object that started it has waited for its end.
STDAPI DllCanUnloadNow()
{
    if (g_cLocks != 0 || g_cObjects != 0 || g_cFactories != 0 || g_cReadAheadThreads != 0)
        return S_FALSE;
    return S_OK;
}
