// Natively the command is its own AVIFile runtime: the class factory, then IPersistFile::Load.
#include "host.h"
#include "platform_commands.h"

#include "server/server.h"

HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile)
{
    ComPtr<IClassFactory> factory;
    HRESULT hr = DllGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(factory.Address()));
    if (hr != S_OK)
        return hr;
    ComPtr<IAVIFile> file;
    hr = factory->CreateInstance(nullptr, IID_IAVIFile, reinterpret_cast<void**>(file.Address()));
    if (hr != S_OK)
        return hr;
    std::vector<WCHAR> wide(path.size() + 1);
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), int(wide.size())) <= 0)
        return AVIERR_BADPARAM;
    ComPtr<IPersistFile> persist;
    hr = file->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.Address()));
    if (hr == S_OK)
        hr = persist->Load(wide.data(), dwMode);
    if (hr == S_OK) {
        file->AddRef();
        *ppFile = file.Get();
    }
    return hr;
}

// The native build has no commands of its own.
void AddPlatformCommands(CCommandLine*) {}
