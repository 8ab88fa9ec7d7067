// The server's exports as COM and a host see them: when the DLL may go, and factories of any class.
#include "host_test.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* CanUnloadNow)();
typedef HRESULT(STDAPICALLTYPE* GetClassObject)(REFCLSID, REFIID, void**);

// The DLL that COM loads for the class: the same module, since the stage registered this path.
struct CServer {
    HMODULE m_hmod = LoadLibraryA(DllPath().c_str());
    CanUnloadNow m_pfnCanUnloadNow = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void*>(GetProcAddress(m_hmod, "DllCanUnloadNow")));
    GetClassObject m_pfnGetClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(m_hmod, "DllGetClassObject")));

    ~CServer() { FreeLibrary(m_hmod); }
    bool Loaded() const { return m_pfnCanUnloadNow && m_pfnGetClassObject; }
};

// {8A0C7B2E-51D6-4E3F-A9C1-6F2B0D4E8A17}: a class the DLL does not serve.
const CLSID kOtherClass = {0x8A0C7B2E, 0x51D6, 0x4E3F, {0xA9, 0xC1, 0x6F, 0x2B, 0x0D, 0x4E, 0x8A, 0x17}};

}  // namespace

HOST_CASE(UnloadsOnlyWhenNothingIsHeld) {
    CServer server;
    if (!server.Loaded()) {
        CHECK(!"the DLL or its exports are missing");
        return;
    }
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);

    // An object made through the DLL's own factory keeps it, until its last reference goes.
    IClassFactory* pcf = nullptr;
    REQUIRE_HR(server.m_pfnGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(&pcf)));
    IAVIFile* pfile = nullptr;
    CHECK_EQ(pcf->CreateInstance(nullptr, IID_IAVIFile, reinterpret_cast<void**>(&pfile)), S_OK);
    CHECK_EQ(pcf->Release(), ULONG(0));
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_FALSE);
    if (pfile) {
        pfile->AddRef();
        CHECK_EQ(pfile->Release(), ULONG(1));
        CHECK_EQ(server.m_pfnCanUnloadNow(), S_FALSE);
        CHECK_EQ(pfile->Release(), ULONG(0));
    }
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);

    // The same through the runtime: a stream it hands out outlives the file it came from.
    MakeFolder("held");
    WriteBmpFile(WorkPath("held\\f01.bmp"), MakeFrame(4, 4, 24, 1));
    PAVISTREAM pstream = nullptr;
    CLSID clsid = CLSID_ImageSequence;
    REQUIRE_HR(
        AVIStreamOpenFromFileA(&pstream, WorkPath("held\\f01.bmp").c_str(), streamtypeVIDEO, 0, OF_READ, &clsid));
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_FALSE);
    CHECK_EQ(AVIStreamLength(pstream), 1);
    CHECK_EQ(AVIStreamRelease(pstream), ULONG(0));
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);

    // Server locks count on their own.
    REQUIRE_HR(server.m_pfnGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(&pcf)));
    for (BOOL fLock : {TRUE, TRUE, FALSE}) {
        CHECK_EQ(pcf->LockServer(fLock), S_OK);
        CHECK_EQ(server.m_pfnCanUnloadNow(), S_FALSE);
    }
    CHECK_EQ(pcf->LockServer(FALSE), S_OK);
    CHECK_EQ(pcf->Release(), ULONG(0));
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);
}

// Another class id gets no factory (it once got one whose CreateInstance said E_UNEXPECTED).
HOST_CASE(HandsOutFactoriesOnlyForItsOwnClass) {
    CServer server;
    if (!server.Loaded()) {
        CHECK(!"the DLL or its exports are missing");
        return;
    }
    IClassFactory* pcf = reinterpret_cast<IClassFactory*>(1);
    CHECK_EQ(server.m_pfnGetClassObject(kOtherClass, IID_IClassFactory, reinterpret_cast<void**>(&pcf)),
             CLASS_E_CLASSNOTAVAILABLE);
    CHECK(pcf == nullptr);
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);

    // Aggregated, only the inner unknown is given out.
    REQUIRE_HR(server.m_pfnGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(&pcf)));
    IUnknown* punk = reinterpret_cast<IUnknown*>(1);
    CHECK_EQ(pcf->CreateInstance(pcf, IID_IAVIFile, reinterpret_cast<void**>(&punk)), CLASS_E_NOAGGREGATION);
    CHECK(punk == nullptr);
    REQUIRE_HR(pcf->CreateInstance(pcf, IID_IUnknown, reinterpret_cast<void**>(&punk)));
    CHECK_EQ(punk->Release(), ULONG(0));
    CHECK_EQ(pcf->Release(), ULONG(0));
    CHECK_EQ(server.m_pfnCanUnloadNow(), S_OK);

    // A factory is all DllGetClassObject hands out.
    punk = reinterpret_cast<IUnknown*>(1);
    CHECK_EQ(server.m_pfnGetClassObject(CLSID_ImageSequence, IID_IAVIFile, reinterpret_cast<void**>(&punk)),
             E_NOINTERFACE);
    CHECK(punk == nullptr);

    // COM itself finds the class and the interfaces the object has.
    IPersistFile* ppf = nullptr;
    REQUIRE_HR(CoCreateInstance(CLSID_ImageSequence, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                reinterpret_cast<void**>(&ppf)));
    CLSID got{};
    CHECK_EQ(ppf->GetClassID(&got), S_OK);
    CHECK(IsEqualCLSID(got, CLSID_ImageSequence));
    CHECK_EQ(ppf->IsDirty(), S_FALSE);
    const IID* const iids[] = {&IID_IUnknown, &IID_IAVIFile, &IID_IAVIStream, &IID_IPersistFile, &IID_IMarshal};
    for (const IID* piid : iids) {
        void* pv = nullptr;
        CHECK_EQ(ppf->QueryInterface(*piid, &pv), S_OK);
        if (pv)
            static_cast<IUnknown*>(pv)->Release();
    }
    void* pv = reinterpret_cast<void*>(1);
    CHECK_EQ(ppf->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
    CHECK(pv == nullptr);
    CHECK_EQ(ppf->Release(), ULONG(0));
}
