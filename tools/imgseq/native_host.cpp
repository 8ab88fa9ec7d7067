// Natively the command is its own AVIFile runtime: the class factory, then IPersistFile::Load.
#include "destination.h"
#include "frame_names.h"
#include "host.h"
#include "platform_commands.h"
#include "progress.h"

#include "server/server.h"

#include <filesystem>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile, FrameNote* pNote)
{
    ComPtr<IClassFactory> factory;
    HRESULT hr = DllGetClassObject(CLSID_ImageSequence, IID_IClassFactory, reinterpret_cast<void**>(factory.Address()));
    if (hr != S_OK)
        return hr;
    ComPtr<IAVIFile> file;
    hr = factory->CreateInstance(nullptr, IID_IAVIFile, reinterpret_cast<void**>(file.Address()));
    if (hr == S_OK)
        hr = LoadHandlerFile(file.Get(), path, dwMode, pNote);
    if (hr == S_OK) {
        // The caller gets a reference of its own; without it the ComPtr would release the object
        // on return and leave *ppFile dangling. When the load fails, *ppFile is left untouched and
        // the object goes, which is why the note is read before that.
        file->AddRef();
        *ppFile = file.Get();
    }
    return hr;
}

// The native build has no commands of its own.
void AddPlatformCommands(CCommandLine*) {}

// Byte for byte, so A.bmp and a.bmp are two files.
bool SameFileName(const std::string& a, const std::string& b)
{
    return a == b;
}

std::string FileIdentity(const std::string& path)
{
    // The weak form also accepts a path whose last parts do not exist yet, such as a file still to
    // be written.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::u8path(path), ec);
    return ec ? path : canonical.u8string();
}

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) != 0;
}

int TerminalColumns()
{
    struct winsize size = {};
    // A terminal may report a width of 0, which counts as unknown.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

int main(int argc, char** argv)
{
    return RunCommandLine(argc, argv);
}
