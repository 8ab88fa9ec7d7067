// The server's entry points and class factory: factories per request, the class check in
// CreateInstance, server locks, and when the DLL may be unloaded.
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

TEST(Server, FactoryForAnotherClassMakesNothingButLocks)
{
    LONG cObjects = g_cObjects;
    IClassFactory* pFactory = GetFactory(kOtherClsid);
    ASSERT_NE(pFactory, nullptr);
    void* pv = &pv;
    EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IAVIFile, &pv), E_UNEXPECTED);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_cObjects, cObjects);
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    EXPECT_EQ(g_cLocks, 1);
    EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
    EXPECT_EQ(g_cLocks, 0);
    pFactory->Release();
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

TEST(Server, AggregatingCreateInstanceGivesTheInnerUnknown)
{
    COuterUnknown outer;
    IClassFactory* pFactory = GetFactory(CLSID_ImageSequence);
    ASSERT_NE(pFactory, nullptr);
    for (const IID* piid : {&IID_IUnknown, &IID_IAVIFile}) {
        IUnknown* p = nullptr;
        ASSERT_EQ(pFactory->CreateInstance(&outer, *piid, reinterpret_cast<void**>(&p)), S_OK);
        CImageSequence* ps = piid == &IID_IUnknown ? static_cast<CSequenceUnknown*>(p)->m_pSequence
                                                   : SequenceOf(static_cast<IAVIFile*>(p));
        EXPECT_EQ(ps->m_pUnkOuter, &outer);
        EXPECT_EQ(outer.m_cRef, 1u);  // the new object counts on itself, not on the outer object
        ps->m_unknown.Release();
    }
    pFactory->Release();
}
