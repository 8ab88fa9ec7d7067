// The registry as regsvr32 leaves it: run by the stage after each registration and unregistration.
#include "host_test.h"

#include <cstring>

namespace {

const char kClassKey[] = "CLSID\\{5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}";

struct CKey {
    HKEY m_hkey = nullptr;
    ~CKey() {
        if (m_hkey)
            RegCloseKey(m_hkey);
    }
};

// The class key in this program's own registry view, or in the one that samView names.
LONG OpenClassKey(const char* pszSub, CKey* pkey, REGSAM samView = 0) {
    std::string name = kClassKey;
    if (pszSub)
        name = name + "\\" + pszSub;
    return RegOpenKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ | samView, &pkey->m_hkey);
}

std::vector<std::string> SubKeys(HKEY hkey) {
    std::vector<std::string> names;
    char szName[256];
    for (DWORD i = 0; RegEnumKeyA(hkey, i, szName, sizeof szName) == ERROR_SUCCESS; ++i)
        names.push_back(szName);
    return names;
}

DWORD ValueCount(HKEY hkey) {
    DWORD cValues = 0;
    RegQueryInfoKeyA(hkey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cValues, nullptr,
                     nullptr, nullptr, nullptr);
    return cValues;
}

// A REG_SZ value whose stored length counts its terminator.
void CheckString(HKEY hkey, const char* pszValue, const std::string& expected) {
    CScope scope(std::string("value ") + (pszValue ? pszValue : "(default)"));
    char szData[1024] = {};
    DWORD type = 0, cb = sizeof szData;
    CHECK_EQ(RegQueryValueExA(hkey, pszValue, nullptr, &type, reinterpret_cast<BYTE*>(szData), &cb),
             ERROR_SUCCESS);
    CHECK_EQ(type, DWORD(REG_SZ));
    CHECK_EQ(cb, DWORD(expected.size() + 1));
    CHECK_EQ(std::string(szData), expected);
}

std::string ReadString(HKEY hkey, const char* pszValue) {
    char szData[1024] = {};
    DWORD cb = sizeof szData - 1;
    RegQueryValueExA(hkey, pszValue, nullptr, nullptr, reinterpret_cast<BYTE*>(szData), &cb);
    return szData;
}

// The machine a PE image is built for, from its file header; 0 when the file is no PE image.
WORD ImageMachine(const std::string& path) {
    Bytes image = ReadFileBytes(path);
    if (image.size() < 0x40)
        return 0;
    DWORD offset = 0;
    std::memcpy(&offset, &image[0x3C], sizeof offset);
    if (offset > image.size() - 6 || std::memcmp(&image[offset], "PE\0\0", 4) != 0)
        return 0;
    WORD machine = 0;
    std::memcpy(&machine, &image[offset + 4], sizeof machine);
    return machine;
}

std::string ModulePath() {
    HMODULE hmod = LoadLibraryA(DllPath().c_str());
    char szPath[520] = {};
    GetModuleFileNameA(hmod, szPath, sizeof szPath);
    return szPath;
}

typedef HRESULT(STDAPICALLTYPE* ServerCall)();

ServerCall Export(const char* pszName) {
    return reinterpret_cast<ServerCall>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA(DllPath().c_str()), pszName)));
}

}  // namespace

HOST_CASE(Registered) {
    CKey key, file, server;
    CHECK_EQ(OpenClassKey(nullptr, &key), ERROR_SUCCESS);
    CHECK_EQ(ValueCount(key.m_hkey), DWORD(0));
    CHECK(SubKeys(key.m_hkey) == (std::vector<std::string>{"AVIFile", "InProcServer32"}));

    CHECK_EQ(OpenClassKey("AVIFile", &file), ERROR_SUCCESS);
    CHECK_EQ(ValueCount(file.m_hkey), DWORD(1));
    CheckString(file.m_hkey, nullptr, "3");

    CHECK_EQ(OpenClassKey("InProcServer32", &server), ERROR_SUCCESS);
    CHECK_EQ(ValueCount(server.m_hkey), DWORD(2));
    CheckString(server.m_hkey, nullptr, ModulePath());
    CheckString(server.m_hkey, "ThreadingModel", "Apartment");

    // And the runtime finds the handler by its class.
    PAVIFILE pfile = nullptr;
    CHECK_EQ(OpenSequence(WorkPath("none0001.bmp"), OF_READ, &pfile), AVIERR_FILEREAD);
    CHECK(pfile == nullptr);
}

HOST_CASE(Absent) {
    CKey key;
    CHECK_EQ(OpenClassKey(nullptr, &key), ERROR_FILE_NOT_FOUND);
    PAVIFILE pfile = nullptr;
    CHECK_EQ(OpenSequence(WorkPath("none0001.bmp"), OF_READ, &pfile), REGDB_E_CLASSNOTREG);

    // Unregistering again finds nothing to open and changes nothing.
    ServerCall pfnRegister = Export("DllRegisterServer");
    ServerCall pfnUnregister = Export("DllUnregisterServer");
    if (!pfnRegister || !pfnUnregister) {
        CHECK(!"the registration exports are missing");
        return;
    }
    CHECK_EQ(pfnUnregister(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // A sub-key someone else put under the class survives unregistration, and so does the class key.
    REQUIRE_HR(pfnRegister());
    HKEY hkeyOther = nullptr;
    std::string other = std::string(kClassKey) + "\\Other";
    CHECK_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, other.c_str(), &hkeyOther), ERROR_SUCCESS);
    RegCloseKey(hkeyOther);
    CHECK_EQ(pfnUnregister(), S_OK);
    CKey left;
    CHECK_EQ(OpenClassKey(nullptr, &left), ERROR_SUCCESS);
    CHECK(SubKeys(left.m_hkey) == std::vector<std::string>{"Other"});
    CHECK_EQ(ValueCount(left.m_hkey), DWORD(0));
    RegDeleteKeyA(HKEY_CLASSES_ROOT, other.c_str());
    CHECK_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, kClassKey), ERROR_SUCCESS);
}

// Run once both DLLs are registered in a 64-bit prefix: each registry view holds the class with
// the DLL of its own bitness, so that 32-bit and 64-bit hosts each load the one they can.
HOST_CASE(SideBySide) {
    struct View {
        const char* pszName;
        REGSAM sam;
        WORD machine;
    };
    for (const View& view : {View{"32-bit view", KEY_WOW64_32KEY, IMAGE_FILE_MACHINE_I386},
                             View{"64-bit view", KEY_WOW64_64KEY, IMAGE_FILE_MACHINE_AMD64}}) {
        CScope scope(view.pszName);
        CKey server;
        CHECK_EQ(OpenClassKey("InProcServer32", &server, view.sam), ERROR_SUCCESS);
        std::string path = ReadString(server.m_hkey, nullptr);
        CScope file(path);
        CHECK_EQ(ImageMachine(path), view.machine);
    }
}

// ---- The extension opt-in, run by the stage around imgseq register --extensions ----

namespace {

// take0001.tga opened as a host does that names no handler: the runtime goes by the extension.
HRESULT OpenByExtension(PAVIFILE* ppfile) {
    return AVIFileOpenA(ppfile, WorkPath("take0001.tga").c_str(), OF_READ, nullptr);
}

LONG ExtensionKey(CKey* pkey) {
    return RegOpenKeyExA(HKEY_CLASSES_ROOT, "AVIFile\\Extensions\\TGA", 0, KEY_READ, &pkey->m_hkey);
}

}  // namespace

HOST_CASE(NotOpenedByExtension) {
    CKey key;
    CHECK_EQ(ExtensionKey(&key), ERROR_FILE_NOT_FOUND);
    PAVIFILE pfile = nullptr;
    CHECK(OpenByExtension(&pfile) != S_OK);
    CHECK(pfile == nullptr);
    if (pfile)
        AVIFileRelease(pfile);
}

HOST_CASE(OpenedByExtension) {
    CKey key;
    CHECK_EQ(ExtensionKey(&key), ERROR_SUCCESS);
    CheckString(key.m_hkey, nullptr, "{5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}");
    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenByExtension(&pfile));
    AVIFILEINFOW fi{};
    CHECK_EQ(AVIFileInfoW(pfile, &fi, sizeof fi), S_OK);
    CHECK_EQ(fi.dwLength, DWORD(3));
    CHECK_EQ(fi.dwWidth, DWORD(7));
    CHECK_EQ(fi.dwHeight, DWORD(5));
    CHECK(std::wstring(fi.szFileType).size() > 0);
    PAVISTREAM pstream = nullptr;
    CHECK_EQ(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0), S_OK);
    if (pstream) {
        LONG cb = 0;
        CHECK_EQ(AVIStreamRead(pstream, 2, 1, nullptr, 0, &cb, nullptr), S_OK);
        CHECK_EQ(cb, LONG(RowBytes(24, 7) * 5));
        AVIStreamRelease(pstream);
    }
    AVIFileRelease(pfile);
}
