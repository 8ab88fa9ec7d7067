// The per-user settings: the frame rate as a user writes it, and what Load makes of the stored value.
#include "com_fixtures.h"

#include <cstring>

namespace {

// Writes exactly data.size() bytes, so a terminator reaches the registry only when the caller
// counted it in the string; that is how a value without one is made. A failed ASSERT here returns
// from this helper alone, and the calling test carries on.
void StoreSetting(const char* pszName, DWORD dwType, const std::string& data)
{
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(hkey, pszName, 0, dwType, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(hkey);
}

}  // namespace

TEST(FrameRate, ParsesWhatAUserWrites)
{
    // A decimal becomes a fraction over a power of ten and is then reduced: 23.976 is 23976/1000,
    // and dividing both by 8 gives 2997/125. A rate written as a fraction is not reduced:
    // 1000000000/1000000 comes back whole, and it equals exactly the 1000 frames a second still
    // allowed. The zeros in the refused rows are never compared.
    const struct {
        const char* psz;
        BOOL fOk;
        DWORD dwRate, dwScale;
    } aCases[] = {
        {"30", TRUE, 30, 1},
        {"25", TRUE, 25, 1},
        {"24000/1001", TRUE, 24000, 1001},  // kept as written, as NTSC rates are stated
        {"30000/1001", TRUE, 30000, 1001},
        {" 12/1 ", TRUE, 12, 1},
        {"29.97", TRUE, 2997, 100},
        {"23.976", TRUE, 2997, 125},  // in lowest terms
        {"0.5", TRUE, 1, 2},
        {"1000", TRUE, 1000, 1},
        {"1/3600", TRUE, 1, 3600},  // a frame an hour
        {"1000000000/1000000", TRUE, 1000000000, 1000000},
        {"", FALSE, 0, 0},
        {"0", FALSE, 0, 0},
        {"0/5", FALSE, 0, 0},
        {"5/0", FALSE, 0, 0},
        {"-24", FALSE, 0, 0},
        {"+24", FALSE, 0, 0},
        {"abc", FALSE, 0, 0},
        {"24fps", FALSE, 0, 0},
        {"24/", FALSE, 0, 0},
        {"/24", FALSE, 0, 0},
        {"24.", FALSE, 0, 0},
        {"2.5.1", FALSE, 0, 0},
        {"1.0000001", FALSE, 0, 0},  // more than 6 digits after the point
        {"1001", FALSE, 0, 0},       // more than 1000 frames a second
        {"1000.5", FALSE, 0, 0},
        {"2000/1", FALSE, 0, 0},
        {"1000000001", FALSE, 0, 0},
        {"4294967297/1", FALSE, 0, 0},  // past 32 bits: not wrapped to 1
        {"1/4294967297", FALSE, 0, 0},
        {"99999999999999999999", FALSE, 0, 0},
    };
    for (const auto& c : aCases) {
        // The 7s are markers: a refused string must return FALSE and leave both outputs as the
        // caller had them.
        DWORD dwRate = 7, dwScale = 7;
        EXPECT_EQ(ParseFrameRate(c.psz, &dwRate, &dwScale), c.fOk) << c.psz;
        EXPECT_EQ(dwRate, c.fOk ? c.dwRate : 7u) << c.psz;
        EXPECT_EQ(dwScale, c.fOk ? c.dwScale : 7u) << c.psz;
    }
}

// Load reads the setting at each open and describes the file and the stream with it; anything it
// cannot use leaves 30 frames a second.
TEST(FrameRate, LoadTakesTheUsersSetting)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 2);
    // An explicit length one above the text's counts the terminator in: "24000/1001" has 10
    // characters and is stored as 11 bytes. The DWORD row holds 25 in little-endian order, a rate
    // that is accepted as text, so there the type is what rules it out.
    const struct {
        const char* pszWhat;
        DWORD dwType;  // REG_NONE: no value at all
        std::string data;
        // TRUE also covers a value that does not exist; FALSE means one is there but cannot be
        // used. Both cases give 30/1.
        BOOL fRead;
        DWORD dwRate, dwScale;
    } aCases[] = {
        {"absent", REG_NONE, "", TRUE, 30, 1},
        {"NTSC film", REG_SZ, std::string("24000/1001", 11), TRUE, 24000, 1001},
        {"PAL", REG_SZ, std::string("25", 3), TRUE, 25, 1},
        {"stored without its terminator", REG_SZ, "12", TRUE, 12, 1},
        {"not a rate", REG_SZ, std::string("fast", 5), FALSE, 30, 1},
        {"zero", REG_SZ, std::string("0", 2), FALSE, 30, 1},
        {"absurd", REG_SZ, std::string("100000", 7), FALSE, 30, 1},
        {"a number, not a string", REG_DWORD, std::string("\x19\0\0\0", 4), FALSE, 30, 1},
        {"longer than any rate", REG_SZ, std::string(100, '1'), FALSE, 30, 1},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // Each row starts from an empty registry, so no row can pass on the value stored by the
        // one before.
        PlatformRegistryClear();
        if (c.dwType != REG_NONE)
            StoreSetting(kFrameRateValue, c.dwType, c.data);
        // Starting from 0 shows that ReadFrameRate itself fills in the 30/1 fallback, unlike
        // ParseFrameRate, which leaves its outputs alone on failure.
        DWORD dwRate = 0, dwScale = 0;
        EXPECT_EQ(ReadFrameRate(&dwRate, &dwScale), c.fRead);
        EXPECT_EQ(dwRate, c.dwRate);
        EXPECT_EQ(dwScale, c.dwScale);

        IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(LoadPath(pFile, dir.File("take0001.bmp"), OF_READ), S_OK);
        AVIFILEINFOW fi{};
        ASSERT_EQ(pFile->Info(&fi, sizeof fi), S_OK);
        EXPECT_EQ(fi.dwRate, c.dwRate);
        EXPECT_EQ(fi.dwScale, c.dwScale);
        IAVIStream* pStream = nullptr;
        ASSERT_EQ(pFile->GetStream(&pStream, streamtypeVIDEO, 0), S_OK);
        AVISTREAMINFOW si{};
        ASSERT_EQ(pStream->Info(&si, sizeof si), S_OK);
        EXPECT_EQ(si.dwRate, c.dwRate);
        EXPECT_EQ(si.dwScale, c.dwScale);
        // The length counts frames, so it stays 2 whatever the rate is.
        EXPECT_EQ(si.dwLength, 2u);
        pStream->Release();
        pFile->Release();
    }
    PlatformRegistryClear();
    EXPECT_EQ(PlatformOpenKeyCount(), 0);
}
