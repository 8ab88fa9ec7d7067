// The handler object, its unknown, persistence and file interface. (Placeholder until the handler lands.)
#include "core/image_sequence.h"

#include <new>

const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};
const CLSID CLSID_AVISimpleUnMarshal = {0x00020009, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

LONG g_cObjects = 0;
HINSTANCE g_hModule = nullptr;

HRESULT CreateImageSequence(IUnknown*, REFIID, void** ppv)
{
    if (ppv != nullptr)
        *ppv = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CSequenceUnknown::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
STDMETHODIMP_(ULONG) CSequenceUnknown::AddRef() { return ++m_cRef; }
STDMETHODIMP_(ULONG) CSequenceUnknown::Release() { return --m_cRef; }

STDMETHODIMP CSequenceFile::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
STDMETHODIMP_(ULONG) CSequenceFile::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CSequenceFile::Release() { return 0; }
STDMETHODIMP CSequenceFile::Info(AVIFILEINFOW*, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::GetStream(PAVISTREAM*, DWORD, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::CreateStream(PAVISTREAM*, AVISTREAMINFOW*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::WriteData(DWORD, LPVOID, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::ReadData(DWORD, LPVOID, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::EndRecord() { return E_NOTIMPL; }
STDMETHODIMP CSequenceFile::DeleteStream(DWORD, LONG) { return E_NOTIMPL; }

STDMETHODIMP CSequencePersist::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
STDMETHODIMP_(ULONG) CSequencePersist::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CSequencePersist::Release() { return 0; }
STDMETHODIMP CSequencePersist::GetClassID(CLSID*) { return E_NOTIMPL; }
STDMETHODIMP CSequencePersist::IsDirty() { return E_NOTIMPL; }
STDMETHODIMP CSequencePersist::Load(LPCOLESTR, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CSequencePersist::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }
STDMETHODIMP CSequencePersist::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }
STDMETHODIMP CSequencePersist::GetCurFile(LPOLESTR*) { return E_NOTIMPL; }

STDMETHODIMP CSequenceMarshal::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
STDMETHODIMP_(ULONG) CSequenceMarshal::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CSequenceMarshal::Release() { return 0; }
STDMETHODIMP CSequenceMarshal::GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceMarshal::GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceMarshal::MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP CSequenceMarshal::UnmarshalInterface(IStream*, REFIID, void**) { return E_NOTIMPL; }
STDMETHODIMP CSequenceMarshal::ReleaseMarshalData(IStream*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceMarshal::DisconnectObject(DWORD) { return E_NOTIMPL; }
