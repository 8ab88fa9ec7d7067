// The handler's own marshaling as COM drives it: by address for the local context, through the
// standard marshaler for every other.
#include "host_test.h"

#include <cstring>

namespace {

// Creates the handler's object, has COM write marshal data for its interfaces into memory streams,
// and takes that data apart with CustomObjref while Count follows the references held. For the
// local context the data is a pointer that owns one reference, so each piece has to be consumed
// once, by unmarshaling or by releasing it, before the object can go. CStandInFactory and
// CStandInUnmarshaler are registered for the class the data names, so that COM can read it back in
// this process. For another machine the handler's answers are compared with those of COM's
// standard marshaler.
const CLSID kSimpleUnMarshal = {0x00020009, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const DWORD kObjrefSignature = 0x574F454D;  // "MEOW"
const DWORD kObjrefStandard = 1;
const DWORD kObjrefCustom = 4;

// What COM writes around the data of a custom marshaler.
struct CustomObjref {
    // The fields must match the stream byte for byte: 4 + 4 + 16 + 16 + 4 + 4 gives 48 bytes
    // without padding. The marshaler's own data follows at once, so a local reference takes 48 + 8
    // = 56 bytes in a 64-bit host and 52 in a 32-bit one.
    DWORD signature;
    DWORD flags;
    IID iid;
    CLSID clsid;
    DWORD cbExtension;
    DWORD cbData;
};

// Reads the reference count without changing it: at 3, AddRef makes it 4 and Release returns 3.
// This relies on the object's Release returning its true count.
ULONG Count(IUnknown* punk) {
    punk->AddRef();
    return punk->Release();
}

template <typename T>
T* Query(IUnknown* punk, REFIID riid) {
    // A refused interface comes back as null, since the result code is dropped. The void pointer
    // is cast without adjustment, so T must be the interface that riid names; the caller owns the
    // reference.
    void* pv = nullptr;
    punk->QueryInterface(riid, &pv);
    return static_cast<T*>(pv);
}

IStream* NewStream() {
    IStream* pstm = nullptr;
    // TRUE lets the stream free its memory on its last release, so callers have nothing else to
    // clean up.
    CreateStreamOnHGlobal(nullptr, TRUE, &pstm);
    return pstm;
}

void Seek(IStream* pstm, LONG offset) {
    LARGE_INTEGER li{};
    li.QuadPart = offset;
    pstm->Seek(li, STREAM_SEEK_SET, nullptr);
}

Bytes Contents(IStream* pstm) {
    // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed. Reading
    // leaves the position at the end of the data, so callers must seek again before they unmarshal
    // or release it.
    STATSTG stat{};
    pstm->Stat(&stat, STATFLAG_NONAME);
    Bytes bytes(stat.cbSize.LowPart);
    Seek(pstm, 0);
    ULONG cb = 0;
    pstm->Read(bytes.data(), ULONG(bytes.size()), &cb);
    bytes.resize(cb);
    return bytes;
}

IAVIFile* NewObject() {
    IAVIFile* pfile = nullptr;
    CoCreateInstance(CLSID_ImageSequence, nullptr, CLSCTX_INPROC_SERVER, IID_IAVIFile,
                     reinterpret_cast<void**>(&pfile));
    return pfile;
}

HRESULT CanUnloadNow() {
    typedef HRESULT(STDAPICALLTYPE * CanUnload)();
    auto pfn = reinterpret_cast<CanUnload>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA(DllPath().c_str()), "DllCanUnloadNow")));
    // E_FAIL equals neither S_OK nor S_FALSE, the two answers the cases expect, so a missing
    // export fails their checks.
    return pfn ? pfn() : E_FAIL;
}

// This host has no class for the runtime's simple unmarshaler; a stand-in does what such a class
// does with the data: a pointer's bytes (4 or 8, as the platform's) are the address of an object
// that holds one reference for them.
class CStandInUnmarshaler : public IMarshal {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMarshal) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // The counts are constants because this object is a member of the factory and never deletes
    // itself. QueryInterface can therefore hand out the pointer without an AddRef.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnmarshalInterface(IStream* pstm, REFIID riid, void** ppv) override {
        IUnknown* punk = nullptr;
        HRESULT hr = pstm->Read(&punk, sizeof punk, nullptr);
        if (hr != S_OK)
            return hr;
        // The order matters: QueryInterface takes the caller's reference before the data's is
        // dropped. The other way round, data holding the last reference would destroy the object
        // before it could be asked. If the interface is refused, the data's reference is still
        // given back.
        hr = punk->QueryInterface(riid, ppv);
        punk->Release();
        return hr;
    }
    STDMETHODIMP ReleaseMarshalData(IStream* pstm) override {
        IUnknown* punk = nullptr;
        HRESULT hr = pstm->Read(&punk, sizeof punk, nullptr);
        if (hr == S_OK)
            punk->Release();
        return hr;
    }
    STDMETHODIMP DisconnectObject(DWORD) override { return S_OK; }
};

class CStandInFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        // Each request gets the same member object, so nothing is allocated and the factory must
        // outlive whatever COM obtained from it.
        return m_unmarshaler.QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    CStandInUnmarshaler m_unmarshaler;
};

}  // namespace

HOST_CASE(MarshalsLocallyByAddress) {
    IAVIFile* pfile = NewObject();
    if (!pfile) {
        CHECK(!"no object of the class");
        return;
    }
    IUnknown* punk = Query<IUnknown>(pfile, IID_IUnknown);
    IMarshal* pmarshal = Query<IMarshal>(pfile, IID_IMarshal);
    REQUIRE_HR(pmarshal ? S_OK : E_NOINTERFACE);
    // Taken once pfile, punk and pmarshal are held, so the later checks count just what marshaling
    // adds.
    const ULONG cBase = Count(punk);

    for (const IID* piid : {&IID_IAVIFile, &IID_IAVIStream, &IID_IUnknown}) {
        CScope scope("interface " + Show(piid->Data1));
        IUnknown* pitf = Query<IUnknown>(pfile, *piid);
        IStream* pstm = NewStream();
        CHECK_EQ(CoMarshalInterface(pstm, *piid, pitf, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), S_OK);
        CHECK_EQ(Count(punk), cBase + 2);  // the interface asked for, and the data

        // The data is the address, as wide as a pointer of this host.
        Bytes data = Contents(pstm);
        CustomObjref objref{};
        CHECK_EQ(data.size(), sizeof objref + sizeof(void*));
        if (data.size() == sizeof objref + sizeof(void*)) {
            std::memcpy(&objref, data.data(), sizeof objref);
            CHECK_EQ(objref.signature, kObjrefSignature);
            CHECK_EQ(objref.flags, kObjrefCustom);
            CHECK(IsEqualIID(objref.iid, *piid));
            CHECK(IsEqualCLSID(objref.clsid, kSimpleUnMarshal));
            CHECK_EQ(objref.cbData, DWORD(sizeof(void*)));
            UINT_PTR address = 0;
            std::memcpy(&address, data.data() + sizeof objref, sizeof address);
            // The pointer stored is the object's IUnknown, whichever interface was marshaled, so
            // it is compared with punk and not with pitf.
            CHECK_EQ(address, reinterpret_cast<UINT_PTR>(punk));
        }
        // The object gives back the reference its data holds.
        Seek(pstm, sizeof objref);
        // This calls the object directly, with no COM call to consume the header first, so the
        // stream must already stand behind those 48 bytes. CoReleaseMarshalData would need a class
        // registered for kSimpleUnMarshal, which this case does not set up.
        CHECK_EQ(pmarshal->ReleaseMarshalData(pstm), S_OK);
        CHECK_EQ(Count(punk), cBase + 1);
        pstm->Release();
        pitf->Release();
    }

    // Its other interfaces are not marshaled by address, and nothing is held for them.
    IStream* pstm = NewStream();
    IUnknown* ppersist = Query<IUnknown>(pfile, IID_IPersistFile);
    CHECK_EQ(CoMarshalInterface(pstm, IID_IPersistFile, ppersist, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
             E_INVALIDARG);
    ppersist->Release();
    CHECK_EQ(Count(punk), cBase);
    pstm->Release();

    // These two queries do not filter by interface: IID_IPersistFile, refused by the marshaling
    // above, still gets the class and the pointer's size.
    CLSID clsid{};
    DWORD cb = 0;
    for (const IID* piid : {&IID_IAVIFile, &IID_IPersistFile, &IID_IClassFactory}) {
        CHECK_EQ(pmarshal->GetUnmarshalClass(*piid, pfile, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, &clsid), S_OK);
        CHECK(IsEqualCLSID(clsid, kSimpleUnMarshal));
        CHECK_EQ(pmarshal->GetMarshalSizeMax(*piid, pfile, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, &cb), S_OK);
        CHECK_EQ(cb, DWORD(sizeof(void*)));
    }
    IUnknown* pout = nullptr;
    pstm = NewStream();
    // The data names another class to read it back, so the object's own UnmarshalInterface is
    // expected to fail; the stream given here is empty.
    CHECK_EQ(pmarshal->UnmarshalInterface(pstm, IID_IAVIFile, reinterpret_cast<void**>(&pout)), E_FAIL);
    pstm->Release();

    pmarshal->Release();
    punk->Release();
    CHECK_EQ(pfile->Release(), ULONG(0));
}

// Data that is still to be unmarshaled keeps the object alive, with no other reference left.
HOST_CASE(MarshalDataHoldsTheObject) {
    // COM keeps a pointer to this local object while it is registered, so the registration has to
    // be revoked before the case returns.
    CStandInFactory factory;
    DWORD dwCookie = 0;
    REQUIRE_HR(CoRegisterClassObject(kSimpleUnMarshal, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &dwCookie));
    // The starting point: with an object left over from elsewhere, the S_FALSE answers below would
    // prove nothing about the marshal data.
    CHECK_EQ(CanUnloadNow(), S_OK);

    IAVIFile* pfile = NewObject();
    IStream* pstmFile = NewStream();
    IStream* pstmStream = NewStream();
    if (pfile) {
        IAVIStream* pstream = Query<IAVIStream>(pfile, IID_IAVIStream);
        CHECK_EQ(CoMarshalInterface(pstmFile, IID_IAVIFile, pfile, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), S_OK);
        CHECK_EQ(CoMarshalInterface(pstmStream, IID_IAVIStream, pstream, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
                 S_OK);
        // The interfaces share one count: pfile and pstream make 2, the two pieces of data make 4.
        // Releasing pstream leaves 3 and releasing pfile leaves 2, both owned by the streams'
        // data.
        CHECK_EQ(pstream->Release(), ULONG(3));
        CHECK_EQ(pfile->Release(), ULONG(2));
    }
    CHECK_EQ(CanUnloadNow(), S_FALSE);

    // Unmarshaling hands the data's reference to the interface it gives back.
    Seek(pstmFile, 0);
    IAVIFile* pback = nullptr;
    CHECK_EQ(CoUnmarshalInterface(pstmFile, IID_IAVIFile, reinterpret_cast<void**>(&pback)), S_OK);
    if (pback) {
        // The reference behind pfile is gone, so it serves here as an address to compare.
        // Unmarshaling took the count from 2 to 3 and back to 2, and releasing pback leaves the 1
        // that the other data holds.
        CHECK(pback == pfile);
        CHECK_EQ(pback->Release(), ULONG(1));
    }
    CHECK_EQ(CanUnloadNow(), S_FALSE);

    // Releasing the other data destroys the object.
    Seek(pstmStream, 0);
    CHECK_EQ(CoReleaseMarshalData(pstmStream), S_OK);
    CHECK_EQ(CanUnloadNow(), S_OK);

    pstmFile->Release();
    pstmStream->Release();
    CoRevokeClassObject(dwCookie);
}

// Any other context is the standard marshaler's, obtained as the handler obtains it (for the
// interface and context, with no object): its answers, or the failure it gives, come back unchanged.
HOST_CASE(MarshalsElsewhereThroughTheStandardMarshaler) {
    IAVIFile* pfile = NewObject();
    if (!pfile) {
        CHECK(!"no object of the class");
        return;
    }
    IUnknown* punk = Query<IUnknown>(pfile, IID_IUnknown);
    IMarshal* pmarshal = Query<IMarshal>(pfile, IID_IMarshal);
    const ULONG cBase = Count(punk);
    const DWORD context = MSHCTX_DIFFERENTMACHINE;

    IMarshal* pstandard = nullptr;
    // The arguments match those given to the handler below, so any difference in the answers comes
    // from the handler.
    HRESULT hrStandard = CoGetStandardMarshal(IID_IAVIFile, nullptr, context, nullptr, MSHLFLAGS_NORMAL, &pstandard);
    CLSID clsidOwn{}, clsidStandard{};
    DWORD cbOwn = 0, cbStandard = 0;
    HRESULT hrClass = pmarshal->GetUnmarshalClass(IID_IAVIFile, pfile, context, nullptr, MSHLFLAGS_NORMAL, &clsidOwn);
    HRESULT hrSize = pmarshal->GetMarshalSizeMax(IID_IAVIFile, pfile, context, nullptr, MSHLFLAGS_NORMAL, &cbOwn);
    IStream* pstm = NewStream();
    HRESULT hrMarshal = CoMarshalInterface(pstm, IID_IAVIFile, pfile, context, nullptr, MSHLFLAGS_NORMAL);
    // Whether COM makes a standard marshaler without an object depends on the host, so both
    // outcomes are accepted, as long as the handler reports the same one. In the failing case no
    // reference may be left behind.
    if (hrStandard != S_OK) {
        // This host makes no standard marshaler without an object.
        CHECK_EQ(hrClass, hrStandard);
        CHECK_EQ(hrSize, hrStandard);
        CHECK_EQ(hrMarshal, hrStandard);
        CHECK_EQ(Count(punk), cBase);
    } else {
        CHECK_EQ(pstandard->GetUnmarshalClass(IID_IAVIFile, pfile, context, nullptr, MSHLFLAGS_NORMAL, &clsidStandard),
                 hrClass);
        CHECK(IsEqualCLSID(clsidOwn, clsidStandard));
        CHECK_EQ(pstandard->GetMarshalSizeMax(IID_IAVIFile, pfile, context, nullptr, MSHLFLAGS_NORMAL, &cbStandard),
                 hrSize);
        CHECK_EQ(cbOwn, cbStandard);
        CHECK_EQ(hrMarshal, S_OK);
        Bytes data = Contents(pstm);
        CustomObjref objref{};
        // Standard data has the signature, flags and interface in common with CustomObjref, 24
        // bytes in all, and a different layout after them, so the fields from clsid on are not
        // looked at.
        if (data.size() >= sizeof objref) {
            std::memcpy(&objref, data.data(), sizeof objref);
            CHECK_EQ(objref.signature, kObjrefSignature);
            CHECK_EQ(objref.flags, kObjrefStandard);
            CHECK(IsEqualIID(objref.iid, IID_IAVIFile));
        }
        // CoReleaseMarshalData reads the header itself, so this seek goes to 0, not past the
        // header. CoDisconnectObject then cuts the connections COM still has to the object, so
        // that the last Release can reach 0.
        Seek(pstm, 0);
        CHECK_EQ(CoReleaseMarshalData(pstm), S_OK);
        CoDisconnectObject(pfile, 0);
        pstandard->Release();
    }
    pstm->Release();
    pmarshal->Release();
    punk->Release();
    CHECK_EQ(pfile->Release(), ULONG(0));
}
