// Self-registration, against the in-memory registry: the exact layout, re-registration, removal,
// and a clean-up that closes every key on every way out.
#include "com_fixtures.h"

#include <climits>
#include <unistd.h>

namespace {

const std::string kKey = "HKCR\\CLSID\\{5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}";

std::string ModulePath()
{
    char sz[PATH_MAX] = "";
    ssize_t cch = readlink("/proc/self/exe", sz, sizeof sz - 1);
    return std::string(sz, cch > 0 ? size_t(cch) : 0);
}

std::string RegisteredText()
{
    std::string path = ModulePath();
    return "HKCR\\CLSID\n" + kKey + "\n" +                                    //
           kKey + "\\AVIFile\n" +                                              //
           kKey + "\\AVIFile @ REG_SZ 2 \"3\"\n" +                             //
           kKey + "\\InProcServer32\n" +                                       //
           kKey + "\\InProcServer32 @ REG_SZ " + std::to_string(path.size() + 1) + " \"" + path + "\"\n" +
           kKey + "\\InProcServer32 ThreadingModel REG_SZ 10 \"Apartment\"\n";
}

// Creates a key path under HKEY_CLASSES_ROOT, optionally with an unnamed value.
void CreateKey(const std::string& name, const char* pszValue = nullptr)
{
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    if (pszValue != nullptr)
        RegSetValueExA(hkey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue), DWORD(strlen(pszValue) + 1));
    RegCloseKey(hkey);
}

class Register : public ::testing::Test {
protected:
    void SetUp() override { PlatformRegistryClear(); }
    void TearDown() override
    {
        PlatformFailRegistryCall(-1);
        EXPECT_EQ(PlatformOpenKeyCount(), 0) << "a key was left open";
    }
};

}  // namespace

TEST_F(Register, WritesTheExactLayoutAndAgainTheSame)
{
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(PlatformRegistryText(), RegisteredText());
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(PlatformRegistryText(), RegisteredText());
}

TEST_F(Register, ValuesReadBackAsTerminatedStrings)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    HKEY hkey = nullptr;
    std::string key = "CLSID\\{5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}\\InProcServer32";
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey), ERROR_SUCCESS);
    char sz[600];
    DWORD cb = sizeof sz, dwType = 0;
    ASSERT_EQ(RegQueryValueExA(hkey, "ThreadingModel", nullptr, &dwType, reinterpret_cast<BYTE*>(sz), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(dwType, DWORD(REG_SZ));
    EXPECT_EQ(cb, 10u);
    EXPECT_STREQ(sz, "Apartment");
    cb = sizeof sz;
    ASSERT_EQ(RegQueryValueExA(hkey, nullptr, nullptr, &dwType, reinterpret_cast<BYTE*>(sz), &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::string(sz), ModulePath());
    EXPECT_EQ(cb, ModulePath().size() + 1);
    RegCloseKey(hkey);
}

TEST_F(Register, UnregisterRemovesTheClassKey)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(PlatformRegistryText(), "HKCR\\CLSID\n");
}

TEST_F(Register, UnregisterCases)
{
    std::string k = kKey.substr(5);  // without "HKCR\"
    struct Case {
        const char* pszName;
        std::vector<std::string> keys;  // made before unregistering
        HRESULT hr;
        std::vector<std::string> left;  // the keys that remain
    } s_aCases[] = {
        {"no class key", {}, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), {}},
        {"no AVIFile sub-key", {k + "\\InProcServer32"}, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         {k, k + "\\InProcServer32"}},
        {"a sub-key of another's", {k + "\\AVIFile", k + "\\InProcServer32", k + "\\Other"}, S_OK, {k, k + "\\Other"}},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        PlatformRegistryClear();
        for (const std::string& key : c.keys)
            CreateKey(key);
        EXPECT_EQ(DllUnregisterServer(), c.hr);
        std::string expected = c.left.empty() && c.keys.empty() ? "" : "HKCR\\CLSID\n";
        for (const std::string& key : c.left)
            expected += "HKCR\\" + key + "\n";
        EXPECT_EQ(PlatformRegistryText(), expected);
    }
}

// Registration stops at the first registry call that fails and returns its error; what was
// written before stays.
TEST_F(Register, EveryFailingCallEndsRegistration)
{
    const int cCalls = 6;  // class key, AVIFile, its value, InProcServer32, its two values
    for (int n = 0; n <= cCalls; n++) {
        SCOPED_TRACE(n);
        PlatformRegistryClear();
        PlatformFailRegistryCall(n);
        EXPECT_EQ(DllRegisterServer(), n < cCalls ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK);
        EXPECT_EQ(PlatformOpenKeyCount(), 0);
        std::string text = PlatformRegistryText();
        EXPECT_EQ(text.find("\"3\"") != std::string::npos, n > 2);
        EXPECT_EQ(text.find("InProcServer32") != std::string::npos, n > 3);
    }
}

// Removal stops only when a key cannot be opened; a deletion that fails is passed over.
TEST_F(Register, OnlyFailingOpensEndRemoval)
{
    // open class key, open AVIFile, delete its value, delete it, open InProcServer32, delete two
    // values, delete it, delete the class key
    const bool s_afFails[] = {true, true, false, false, true, false, false, false, false, false};
    for (int n = 0; n < 10; n++) {
        SCOPED_TRACE(n);
        PlatformRegistryClear();
        ASSERT_EQ(DllRegisterServer(), S_OK);
        PlatformFailRegistryCall(n);
        EXPECT_EQ(DllUnregisterServer(), s_afFails[n] ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK);
        EXPECT_EQ(PlatformOpenKeyCount(), 0);
    }
}

TEST_F(Register, FailuresBeforeTheRegistryChangeNothing)
{
    HINSTANCE hOld = g_hModule;
    DllMain(reinterpret_cast<HINSTANCE>(0x4000), DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    DllMain(hOld, DLL_PROCESS_ATTACH, nullptr);

    for (LONG n : {0, 1}) {  // the class identifier's text, then the key name
        PlatformFailAllocationsAfter(n);
        EXPECT_EQ(DllRegisterServer(), E_OUTOFMEMORY);
        EXPECT_EQ(DllUnregisterServer(), E_OUTOFMEMORY);
        PlatformFailAllocationsAfter(-1);
    }
    EXPECT_EQ(PlatformRegistryText(), "");
}

// ---- The opt-in extension association ----

namespace {

const std::string kExtensions = "HKCR\\AVIFile\\Extensions";
const char kOurs[] = "{5C1E7A3D-2B94-4F6A-9E08-D3A6B17C4F25}";
const char kOther[] = "{00020000-0000-0000-C000-000000000046}";  // the runtime's own AVI handler

HRESULT Install(BOOL bInstall, const char16_t* psz) { return DllInstall(bInstall, reinterpret_cast<LPCWSTR>(psz)); }

// The extension keys as the registry text shows them, with the class each names.
std::string ExtensionLines(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    std::string text = entries.size() != 0 ? "HKCR\\AVIFile\n" + kExtensions + "\n" : "";
    for (const auto& e : entries)
        text += kExtensions + "\\" + e.first + "\n" + kExtensions + "\\" + e.first + " @ REG_SZ 39 \"" + e.second +
                "\"\n";
    return text;
}

// The registry text without the class key's lines.
std::string WithoutClass()
{
    std::string text = PlatformRegistryText();
    std::string kept;
    for (size_t i = 0; i < text.size();) {
        size_t j = text.find('\n', i);
        std::string line = text.substr(i, j - i + 1);
        if (line.rfind("HKCR\\CLSID", 0) != 0)
            kept += line;
        i = j + 1;
    }
    return kept;
}

}  // namespace

TEST_F(Register, ExtensionsOnlyWhenListed)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(WithoutClass(), "");  // registration alone associates nothing
    EXPECT_EQ(Install(TRUE, u"bmp,Tga dib"), S_OK);
    EXPECT_EQ(WithoutClass(), ExtensionLines({{"BMP", kOurs}, {"DIB", kOurs}, {"TGA", kOurs}}));
    EXPECT_EQ(Install(TRUE, u"tga"), S_OK);  // again: the same
    EXPECT_EQ(WithoutClass(), ExtensionLines({{"BMP", kOurs}, {"DIB", kOurs}, {"TGA", kOurs}}));

    // Lists that name what the handler does not read change nothing.
    for (const char16_t* psz : {u"", u"avi", u"bmp,avi", u"bmp,.tga", u"b\u00E9", u"/forc,bmp", u"bmpbmpbmpbmpbmpbmp"}) {
        EXPECT_EQ(Install(TRUE, psz), E_INVALIDARG);
        EXPECT_EQ(WithoutClass(), ExtensionLines({{"BMP", kOurs}, {"DIB", kOurs}, {"TGA", kOurs}}));
    }
    EXPECT_EQ(DllInstall(TRUE, nullptr), E_INVALIDARG);
}

TEST_F(Register, ExtensionsOfAnotherHandlerNeedForce)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    CreateKey("AVIFile\\Extensions\\TGA", kOther);
    CreateKey("AVIFile\\Extensions\\PCX");  // a key naming no class serves no one
    EXPECT_EQ(Install(TRUE, u"bmp,pcx,tga"), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    std::string unchanged = ExtensionLines({{"TGA", kOther}});
    unchanged.insert(unchanged.find(kExtensions + "\\TGA"), kExtensions + "\\PCX\n");
    EXPECT_EQ(WithoutClass(), unchanged);
    EXPECT_EQ(Install(TRUE, u"/force,bmp,pcx,tga"), S_OK);
    EXPECT_EQ(WithoutClass(), ExtensionLines({{"BMP", kOurs}, {"PCX", kOurs}, {"TGA", kOurs}}));
}

TEST_F(Register, UnregisteringRemovesOnlyOurExtensions)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    CreateKey("AVIFile\\Extensions\\AVI", kOther);
    CreateKey("AVIFile\\Extensions\\GIF", kOther);
    ASSERT_EQ(Install(TRUE, u"bmp,tga,tif"), S_OK);
    EXPECT_EQ(Install(FALSE, u"tga,gif"), S_OK);  // GIF is another's: kept
    EXPECT_EQ(WithoutClass(), ExtensionLines({{"AVI", kOther}, {"BMP", kOurs}, {"GIF", kOther}, {"TIF", kOurs}}));
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(PlatformRegistryText(), ExtensionLines({{"AVI", kOther}, {"GIF", kOther}}) + "HKCR\\CLSID\n");
}
