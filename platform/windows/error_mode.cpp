// The per-thread error mode where the system has it. SetThreadErrorMode came with Windows 7, so it
// is looked up rather than imported: the DLL still loads on older systems, which get the
// process-wide call.
#include "platform/platform.h"

namespace {

typedef BOOL(WINAPI* PFNSETTHREADERRORMODE)(DWORD dwNewMode, LPDWORD lpOldMode);

PFNSETTHREADERRORMODE FindSetThreadErrorMode()
{
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    if (hKernel == nullptr)
        return nullptr;
    FARPROC pfn = GetProcAddress(hKernel, "SetThreadErrorMode");
    return reinterpret_cast<PFNSETTHREADERRORMODE>(reinterpret_cast<void (*)()>(pfn));
}

}  // namespace

UINT ExchangeThreadErrorMode(UINT uMode)
{
    static const PFNSETTHREADERRORMODE s_pfnSetThreadErrorMode = FindSetThreadErrorMode();
    DWORD dwOld = 0;
    if (s_pfnSetThreadErrorMode != nullptr && s_pfnSetThreadErrorMode(uMode, &dwOld))
        return UINT(dwOld);
    return SetErrorMode(uMode);
}
