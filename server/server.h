// The server's exports and counts: what the COM runtime calls, and what DllCanUnloadNow weighs.
#pragma once

#include "core/image_sequence.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
// With a list of extensions the handler reads ("bmp,dib,tga", commas or spaces between them), makes
// HKEY_CLASSES_ROOT\AVIFile\Extensions\EXT name the class for each, so that hosts opening a file of
// that extension without naming a class get the handler. An extension that names another class
// stops the whole list (HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), nothing written) unless the list
// holds "/force"; a list naming anything else is E_INVALIDARG. bInstall FALSE removes the listed
// extensions (all, with no list) that name the class, and only those.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine);
// Removes every extension entry that names the class, unless the other registry view of a 64-bit
// system still registers the class (the entries are one for both views); for DllUnregisterServer.
void ForgetOwnExtensions();

// Server locks taken with IClassFactory::LockServer, and class factories alive; both changed atomically.
extern LONG g_cLocks;
extern LONG g_cFactories;
