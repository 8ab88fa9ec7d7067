// Marshaling: by address to a local destination, through the standard marshaler to any other, and
// the reference the marshal data carries.
#include "com_fixtures.h"

namespace {

// Differs from the codes the marshaler returns by itself in these tests, so seeing it proves that
// the stream's error came through unchanged.
const HRESULT kStreamFailure = HRESULT(0x80030005);  // the stream's own access error

// The fixture owns one reference, through m_pMarshal. m_ps is a plain pointer that owns nothing
// and is valid only while some reference keeps the object alive.
class Marshal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the log and any failure codes an earlier test set, so each test counts from zero.
        PlatformResetStandardMarshal();
        m_pMarshal = NewHandler<IMarshal>(IID_IMarshal);
        ASSERT_NE(m_pMarshal, nullptr);
        m_ps = static_cast<CSequenceMarshal*>(m_pMarshal)->m_pSequence;
    }
    void TearDown() override
    {
        // Null when SetUp failed or when a test has already given up the host's reference itself;
        // such a test must clear the pointer, or this would release twice.
        if (m_pMarshal != nullptr)
            m_pMarshal->Release();
        EXPECT_EQ(PlatformStandardMarshal().cLive, 0) << "a standard marshaler was not released";
    }

    IMarshal* m_pMarshal = nullptr;
    CImageSequence* m_ps = nullptr;
};

// The bytes of the pointer itself in memory order, not of what it points to, which is how the
// local marshal data is laid out.
Bytes AddressBytes(const void* pv)
{
    const BYTE* pb = reinterpret_cast<const BYTE*>(&pv);
    return Bytes(pb, pb + sizeof pv);
}

}  // namespace

TEST_F(Marshal, LocalDestinationNamesTheSimpleUnmarshaler)
{
    // IID_IPersistFile is answered here although MarshalInterface refuses it: these two queries
    // don't check the interface.
    for (const IID* piid : {&IID_IAVIStream, &IID_IPersistFile, &IID_IClassFactory}) {
        CLSID clsid = {};
        EXPECT_EQ(m_pMarshal->GetUnmarshalClass(*piid, nullptr, MSHCTX_LOCAL, nullptr, 0, &clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_AVISimpleUnMarshal));
        DWORD cb = 0;
        EXPECT_EQ(m_pMarshal->GetMarshalSizeMax(*piid, nullptr, MSHCTX_LOCAL, nullptr, 0, &cb), S_OK);
        EXPECT_EQ(cb, sizeof(void*));
    }
    EXPECT_EQ(PlatformStandardMarshal().cGets, 0);
}

TEST_F(Marshal, LocalDataIsTheAddressAndCarriesAReference)
{
    // Taken after SetUp, so it already includes the host's reference. The count moves with each
    // reference: two marshals give +2, one release of data +1, the host's release 0, and the last
    // release -1.
    LONG cObjects = g_cObjects;
    CMemoryStream stream;
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IAVIFile, nullptr, MSHCTX_LOCAL, nullptr, 0), S_OK);
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IAVIStream, &m_ps->m_stream, MSHCTX_LOCAL, nullptr, 0), S_OK);
    Bytes one = AddressBytes(&m_ps->m_unknown);
    Bytes both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(stream.m_bytes, both);  // the same address whatever the interface
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 3u);
    EXPECT_EQ(g_cObjects, cObjects + 2);

    // Each call takes one address from the stream and gives back one reference, so the two
    // marshals need two calls.
    EXPECT_EQ(m_pMarshal->ReleaseMarshalData(&stream), S_OK);
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 2u);
    EXPECT_EQ(g_cObjects, cObjects + 1);

    // The data outlives the host's own reference, and its release is the last one.
    m_pMarshal->Release();
    m_pMarshal = nullptr;
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 1u);
    // Called through m_ps because m_pMarshal is gone; only the reference held by the data keeps
    // m_ps valid up to this call, and it must not be used afterwards.
    EXPECT_EQ(m_ps->m_marshal.ReleaseMarshalData(&stream), S_OK);
    EXPECT_EQ(g_cObjects, cObjects - 1);  // the object is gone (and the sanitizer sees it freed)
}

TEST_F(Marshal, LocalRefusalsWriteNothingAndAddNoReference)
{
    CMemoryStream stream;
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IPersistFile, nullptr, MSHCTX_LOCAL, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IMarshal, nullptr, MSHCTX_LOCAL, nullptr, 0), E_INVALIDARG);
    // IID_IUnknown is an accepted interface, so this call gets as far as the write. The count
    // checked below shows that a failed write leaves no reference behind.
    stream.m_hrWrite = kStreamFailure;
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IUnknown, nullptr, MSHCTX_LOCAL, nullptr, 0),
              kStreamFailure);
    EXPECT_TRUE(stream.m_bytes.empty());
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 1u);

    void* pv = &pv;
    EXPECT_EQ(m_pMarshal->UnmarshalInterface(&stream, IID_IAVIFile, &pv), E_FAIL);
    EXPECT_EQ(m_pMarshal->DisconnectObject(0), S_OK);

    // One byte less than an address. Completing it and calling through it would touch arbitrary
    // memory, so the call has to fail before using it.
    stream.m_bytes = Bytes(sizeof(void*) - 1, 0xAB);  // a short read names no object
    EXPECT_EQ(m_pMarshal->ReleaseMarshalData(&stream), E_FAIL);
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 1u);
}

TEST_F(Marshal, OtherDestinationsGoToTheStandardMarshaler)
{
    CMemoryStream stream;
    // The context's address and the flags value 7 are easy to recognise in the log, which shows
    // that they were forwarded as given.
    int iContext = 0x55;
    CLSID clsid = {};
    DWORD cb = 0;
    EXPECT_EQ(m_pMarshal->GetUnmarshalClass(IID_IAVIFile, m_ps, MSHCTX_DIFFERENTMACHINE, &iContext, 7, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_StdMarshal));
    // Even the in-process context goes to the standard marshaler; the address is written for
    // MSHCTX_LOCAL.
    EXPECT_EQ(m_pMarshal->GetMarshalSizeMax(IID_IAVIFile, m_ps, MSHCTX_INPROC, &iContext, 7, &cb), S_OK);
    EXPECT_EQ(cb, kPlatformStandardMarshalSize);
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IAVIStream, m_ps, MSHCTX_NOSHAREDMEM, &iContext, 7), S_OK);

    const PlatformStandardMarshalLog& log = PlatformStandardMarshal();
    // Each of the three calls gets a standard marshaler of its own. The other fields describe the
    // last call, hence IID_IAVIStream and MSHCTX_NOSHAREDMEM.
    EXPECT_EQ(log.cGets, 3);
    EXPECT_EQ(log.pUnkGiven, nullptr);
    EXPECT_STREQ(log.pszMethod, "MarshalInterface");
    EXPECT_TRUE(IsEqualIID(log.iid, IID_IAVIStream));
    EXPECT_EQ(log.pv, m_ps);
    EXPECT_EQ(log.dwDestContext, DWORD(MSHCTX_NOSHAREDMEM));
    EXPECT_EQ(log.pvDestContext, &iContext);
    EXPECT_EQ(log.mshlflags, 7u);
    EXPECT_EQ(log.pStm, &stream);
    // The test's standard marshaler writes nothing, so an empty stream means that no address was
    // written on this path either.
    EXPECT_TRUE(stream.m_bytes.empty());
    EXPECT_EQ(m_ps->m_unknown.m_cRef, 1u);  // the standard marshaler's own business
}

TEST_F(Marshal, StandardMarshalerFailuresAreReturned)
{
    CMemoryStream stream;
    CLSID clsid = {};
    // The first code is for getting the standard marshaler, the second for the method called on
    // it.
    PlatformResetStandardMarshal(E_OUTOFMEMORY, S_OK);
    EXPECT_EQ(m_pMarshal->GetUnmarshalClass(IID_IAVIFile, nullptr, MSHCTX_DIFFERENTMACHINE, nullptr, 0, &clsid),
              E_OUTOFMEMORY);
    // The log still names the getter, so no method was tried after it failed. Comparing with a
    // std::string compares the text, not the pointers.
    EXPECT_EQ(PlatformStandardMarshal().pszMethod, std::string("CoGetStandardMarshal"));
    PlatformResetStandardMarshal(S_OK, E_UNEXPECTED);
    EXPECT_EQ(m_pMarshal->MarshalInterface(&stream, IID_IAVIFile, nullptr, MSHCTX_DIFFERENTMACHINE, nullptr, 0),
              E_UNEXPECTED);
    EXPECT_EQ(PlatformStandardMarshal().cLive, 0);  // released all the same
}

// Under aggregation the data names the controlling unknown, so the reference MarshalInterface adds
// through it is the one ReleaseMarshalData gives back.
TEST_F(Marshal, AggregatedDataBalancesOnTheOuterObject)
{
    COuterUnknown outer;
    IUnknown* pInner = nullptr;
    ASSERT_EQ(CreateImageSequence(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    // Asking for IID_IUnknown at creation gives the object's own unknown, which doesn't forward to
    // the outer one; the cast relies on that.
    CImageSequence* ps = static_cast<CSequenceUnknown*>(pInner)->m_pSequence;
    IMarshal* pMarshal = &ps->m_marshal;
    CMemoryStream stream;
    ASSERT_EQ(pMarshal->MarshalInterface(&stream, IID_IAVIFile, nullptr, MSHCTX_LOCAL, nullptr, 0), S_OK);
    EXPECT_EQ(stream.m_bytes, AddressBytes(static_cast<IUnknown*>(&outer)));
    // Marshaling takes the outer count from 1 to 2 and leaves the inner at 1; the release below
    // must undo exactly that.
    EXPECT_EQ(outer.m_cRef, 2u);
    EXPECT_EQ(ps->m_unknown.m_cRef, 1u);
    ASSERT_EQ(pMarshal->ReleaseMarshalData(&stream), S_OK);
    EXPECT_EQ(outer.m_cRef, 1u);
    EXPECT_EQ(ps->m_unknown.m_cRef, 1u);
    // The inner object's only reference, so 0 means it is destroyed here, while outer still
    // exists.
    EXPECT_EQ(pInner->Release(), 0u);
}
