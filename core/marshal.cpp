// The handler's own marshaling. To a local destination it hands its address to the AVIFile
// runtime's simple unmarshaler; every other destination goes to the standard marshaler.
//
// The data is the address of the controlling unknown and carries one reference on it: without
// aggregation that is the inner unknown, and under aggregation the outer object, so the reference
// MarshalInterface adds through the controlling unknown is the one ReleaseMarshalData gives back,
// and an unmarshaled pointer answers with the aggregate's identity.
#include "core/image_sequence.h"

namespace {

// Calls one method of the standard marshaler and releases it whatever the method returns.
template <typename Call>
HRESULT CallStandardMarshal(REFIID riid, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags, Call call)
{
    IMarshal* pMarshal = nullptr;
    HRESULT hr = CoGetStandardMarshal(riid, nullptr, dwDestContext, pvDestContext, mshlflags, &pMarshal);
    if (hr != S_OK) {
        if (pMarshal != nullptr)
            pMarshal->Release();
        return hr;
    }
    hr = call(pMarshal);
    pMarshal->Release();
    return hr;
}

bool MarshalsByAddress(REFIID riid)
{
    return IsEqualIID(riid, IID_IAVIStream) || IsEqualIID(riid, IID_IAVIFile) || IsEqualIID(riid, IID_IUnknown);
}

}  // namespace

STDMETHODIMP CSequenceMarshal::GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                                 DWORD mshlflags, CLSID* pCid)
{
    if (dwDestContext != MSHCTX_LOCAL)
        return CallStandardMarshal(riid, dwDestContext, pvDestContext, mshlflags, [&](IMarshal* pm) {
            return pm->GetUnmarshalClass(riid, pv, dwDestContext, pvDestContext, mshlflags, pCid);
        });
    if (pCid == nullptr)
        return E_POINTER;
    *pCid = CLSID_AVISimpleUnMarshal;
    return S_OK;
}

STDMETHODIMP CSequenceMarshal::GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                                 DWORD mshlflags, DWORD* pSize)
{
    if (dwDestContext != MSHCTX_LOCAL)
        return CallStandardMarshal(riid, dwDestContext, pvDestContext, mshlflags, [&](IMarshal* pm) {
            return pm->GetMarshalSizeMax(riid, pv, dwDestContext, pvDestContext, mshlflags, pSize);
        });
    if (pSize == nullptr)
        return E_POINTER;
    *pSize = sizeof(IUnknown*);
    return S_OK;
}

STDMETHODIMP CSequenceMarshal::MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                void* pvDestContext, DWORD mshlflags)
{
    if (dwDestContext != MSHCTX_LOCAL)
        return CallStandardMarshal(riid, dwDestContext, pvDestContext, mshlflags, [&](IMarshal* pm) {
            return pm->MarshalInterface(pStm, riid, pv, dwDestContext, pvDestContext, mshlflags);
        });
    if (!MarshalsByAddress(riid))
        return E_INVALIDARG;
    if (pStm == nullptr)
        return E_POINTER;
    IUnknown* pUnk = m_pSequence->m_pUnkOuter;
    HRESULT hr = pStm->Write(&pUnk, sizeof pUnk, nullptr);
    if (hr == S_OK)
        AddRef();
    return hr;
}

STDMETHODIMP CSequenceMarshal::UnmarshalInterface(IStream*, REFIID, void**) { return E_FAIL; }

// A read that comes back short would leave a partial address, so only a whole one is released.
STDMETHODIMP CSequenceMarshal::ReleaseMarshalData(IStream* pStm)
{
    if (pStm == nullptr)
        return E_POINTER;
    IUnknown* pUnk = nullptr;
    ULONG cbRead = 0;
    HRESULT hr = pStm->Read(&pUnk, sizeof pUnk, &cbRead);
    if (hr != S_OK)
        return hr;
    if (cbRead != sizeof pUnk || pUnk == nullptr)
        return E_FAIL;
    pUnk->Release();
    return S_OK;
}

STDMETHODIMP CSequenceMarshal::DisconnectObject(DWORD) { return S_OK; }
