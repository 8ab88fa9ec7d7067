// The stream interface. (Placeholder until the handler lands.)
#include "core/image_sequence.h"

STDMETHODIMP CSequenceStream::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
STDMETHODIMP_(ULONG) CSequenceStream::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CSequenceStream::Release() { return 0; }
STDMETHODIMP CSequenceStream::Create(LPARAM, LPARAM) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::Info(AVISTREAMINFOW*, LONG) { return E_NOTIMPL; }
STDMETHODIMP_(LONG) CSequenceStream::FindSample(LONG, LONG) { return -1; }
STDMETHODIMP CSequenceStream::ReadFormat(LONG, LPVOID, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::SetFormat(LONG, LPVOID, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::Read(LONG, LONG, LPVOID, LONG, LONG*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::Write(LONG, LONG, LPVOID, LONG, DWORD, LONG*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::Delete(LONG, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::ReadData(DWORD, LPVOID, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::WriteData(DWORD, LPVOID, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSequenceStream::SetInfo(AVISTREAMINFOW*, LONG) { return E_NOTIMPL; }
