// The server's entry points and class factory: factories per request and only for our class,
// aggregation only through the inner unknown, server locks, and when the DLL may be unloaded.
#include "com_fixtures.h"

namespace {

const CLSID kOtherClsid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

IClassFactory* GetFactory(REFCLSID rclsid)
{
    IClassFactory* p = nullptr;
    EXPECT_EQ(DllGetClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&p)), S_OK);
    return p;
}

}  // namespace

TEST(Server, DllMainKeepsTheModuleHandleForEveryReason)
{
    HINSTANCE hOld = g_hModule;
    HINSTANCE h = reinterpret_cast<HINSTANCE>(0x10000);
    for (DWORD dwReason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
        g_hModule = nullptr;
        EXPECT_EQ(DllMain(h, dwReason, nullptr), TRUE);
        EXPECT_EQ(g_hModule, h);
    }
    g_hModule = hOld;
}

TEST(Server, EachRequestGetsItsOwnFactory)
{
    LONG cFactories = g_cFactories;
    IClassFactory* p1 = GetFactory(CLSID_ImageSequence);
    IClassFactory* p2 = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(g_cFactories, cFactories + 2);
    EXPECT_EQ(p1->AddRef(), 2u);  // each starts with the caller's one reference
    EXPECT_EQ(p1->Release(), 1u);
    EXPECT_EQ(p1->Release(), 0u);  // 0 exactly when it goes
    EXPECT_EQ(p2->Release(), 0u);
    EXPECT_EQ(g_cFactories, cFactories);
}

TEST(Server, FactoryAnswersOnlyItsOwnInterfaces)
{
    IClassFactory* pFactory = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pFactory, nullptr);
    for (const IID* piid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* pv = nullptr;
        EXPECT_EQ(pFactory->QueryInterface(*piid, &pv), S_OK);
        EXPECT_EQ(pv, pFactory);
        pFactory->Release();
    }
    void* pv = &pv;
    EXPECT_EQ(pFactory->QueryInterface(IID_IAVIFile, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(pFactory->Release(), 0u);
}

TEST(Server, GetClassObjectRefusals)
{
    LONG cFactories = g_cFactories;
    void* pv = &pv;
    EXPECT_EQ(DllGetClassObject(CLSID_ImageSequence, IID_IAVIFile, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_ImageSequence, IID_IClassFactory, nullptr), E_POINTER);

    pv = &pv;
    PlatformFailAllocationsAfter(0);
    EXPECT_EQ(DllGetClassObject(CLSID_ImageSequence, IID_IClassFactory, &pv), E_OUTOFMEMORY);
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_cFactories, cFactories);  // no factory left alive by a failure
}

// A class id that is not ours gets no factory at all (it once got one that refused every
// CreateInstance with E_UNEXPECTED, which told COM the class was there).
TEST(Server, NoFactoryForAnotherClass)
{
    LONG cFactories = g_cFactories;
    for (const IID* piid : {&IID_IClassFactory, &IID_IUnknown, &IID_IAVIFile}) {
        void* pv = &pv;
        EXPECT_EQ(DllGetClassObject(kOtherClsid, *piid, &pv), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(pv, nullptr);
    }
    EXPECT_EQ(g_cFactories, cFactories);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Server, CreateInstanceFailuresLeaveNoObject)
{
    LONG cObjects = g_cObjects;
    IClassFactory* pFactory = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pFactory, nullptr);
    void* pv = &pv;
    EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    pv = &pv;
    PlatformFailAllocationsAfter(0);
    EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IAVIFile, &pv), E_OUTOFMEMORY);
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_cObjects, cObjects);
    pFactory->Release();
}

// What keeps the DLL loaded: a server lock, a reference to a handler object, or a live factory.
TEST(Server, CanUnloadOnlyWhenNothingIsHeld)
{
    ASSERT_EQ(DllCanUnloadNow(), S_OK);

    IClassFactory* pFactory = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pFactory, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a host may still call the factory

    IAVIFile* pFile = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IAVIFile, reinterpret_cast<void**>(&pFile)), S_OK);
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    pFile->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // two locks
    IClassFactory* pOther = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pOther, nullptr);
    pOther->LockServer(FALSE);
    pOther->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // one lock
    pOther = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pOther, nullptr);
    pOther->LockServer(FALSE);
    pOther->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Aggregated, the object is reached through its inner unknown only, and freed when the outer
// object releases that; any other interface is refused before an object is made.
TEST(Server, AggregationGivesOnlyTheInnerUnknown)
{
    COuterUnknown outer;
    IClassFactory* pFactory = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pFactory, nullptr);
    LONG cObjects = g_cObjects;
    LONG cBlocks = PlatformLiveBlockCount();
    for (const IID* piid : {&IID_IAVIFile, &IID_IAVIStream, &IID_IPersistFile, &IID_IMarshal}) {
        void* pv = &pv;
        EXPECT_EQ(pFactory->CreateInstance(&outer, *piid, &pv), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(g_cObjects, cObjects);
    }
    IUnknown* pInner = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    CImageSequence* ps = static_cast<CSequenceUnknown*>(pInner)->m_pSequence;
    EXPECT_EQ(ps->m_pUnkOuter, &outer);
    EXPECT_EQ(outer.m_cRef, 1u);  // the new object counts on itself, not on the outer object
    outer.m_pInner = pInner;

    // The outer object hands out the inner interfaces; their references are the outer object's.
    IPersistFile* pPersist = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pPersist)), S_OK);
    EXPECT_EQ(outer.m_cRef, 2u);
    ASSERT_EQ(pPersist->Load(u"absent0001.bmp", OF_READ), AVIERR_FILEREAD);
    pPersist->Release();
    EXPECT_EQ(outer.m_cRef, 1u);

    EXPECT_EQ(pInner->Release(), 0u);  // the outer object lets go: the object goes
    EXPECT_EQ(g_cObjects, cObjects);
    EXPECT_EQ(PlatformLiveBlockCount(), cBlocks);
    pFactory->Release();
}
