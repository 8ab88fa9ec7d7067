// The server's exports and counts: what the COM runtime calls, and what DllCanUnloadNow weighs.
#pragma once

#include "core/image_sequence.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();

// Server locks taken with IClassFactory::LockServer, and class factories alive; both changed atomically.
extern LONG g_cLocks;
extern LONG g_cFactories;
