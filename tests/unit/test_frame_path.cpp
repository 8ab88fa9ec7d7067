// Frame path patterns: how a frame file's name becomes a numbered pattern, how the pattern
// formats back into paths, which names are refused, and that no name reaches another's file.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::u16string FromWide(LPCWSTR psz)
{
    return psz != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(psz)) : std::u16string(u"(refused)");
}

std::string Narrow(const std::u16string& w)
{
    std::string s(w.size() * 3 + 1, '\0');
    int cb = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(w.c_str()), -1, &s[0], int(s.size()),
                                 nullptr, nullptr);
    s.resize(cb > 0 ? size_t(cb - 1) : 0);
    return s;
}

HRESULT Set(CTestSequence* pseq, const std::u16string& path)
{
    return SetFramePattern(pseq->Get(), reinterpret_cast<LPCWSTR>(path.c_str()));
}

// File number n of the pattern made from path, as UTF-8; "(refused)" when it cannot be formatted.
std::string Format(const std::string& path, LONG n)
{
    CTestSequence seq;
    Set(&seq, Widen(path));
    return Narrow(FromWide(FormatFramePath(seq.Get(), n)));
}

// An absolute path of exactly cch characters, in folders of 200, ending in "1.bmp".
std::string DeepPath(size_t cch)
{
    std::string path;
    while (path.size() + 201 + 6 <= cch)
        path += "/" + std::string(200, 'p');
    path += "/" + std::string(cch - path.size() - 6, 'q') + "1.bmp";
    return path;
}

}  // namespace

TEST(FramePattern, DigitRunBecomesTheField)
{
    const struct {
        const char* path;
        LONG lFirst;
        DWORD lLimit;
        LONG n;
        const char* formatted;  // file number n
    } aCases[] = {
        {"C:\\clips\\take0001.bmp", 1, 9999, 12, "C:\\clips\\take0012.bmp"},
        {"C:\\clips\\x9.bmp", 9, 9, 3, "C:\\clips\\x3.bmp"},
        {"C:\\clips\\shot.bmp", 0, 0, 4, "C:\\clips\\shot.bmp"},    // no digits: the one file
        {"C:\\clips\\0001.bmp", 0, 0, 4, "C:\\clips\\0001.bmp"},    // all digits
        {"C:7.bmp", 0, 0, 4, "C:7.bmp"},                            // all digits after a drive
        {"C:\\clips\\a0.b1.gif", 1, 9, 2, "C:\\clips\\a0.b2.gif"},  // the last dot starts the extension
        {"C:\\clips.old\\shot7", 7, 9, 8, "C:\\clips.old\\shot8"},  // a dot in the directory only
        {"/data/run.2/f12.tga", 12, 99, 13, "/data/run.2/f13.tga"},  // forward slashes
        {"D:f05", 5, 99, 6, "D:f06"},                                // drive, no directory
        {"C:\\50%\\f01.pcx", 1, 99, 3, "C:\\50%\\f03.pcx"},          // percent signs are plain text
        {"C:\\clips\\%d7%s.bmp", 0, 0, 42, "C:\\clips\\%d7%s.bmp"},  // digits not at the end
        {"C:\\clips\\f123456789.bmp", 123456789, 999999999, 5, "C:\\clips\\f000000005.bmp"},
        {"C:\\clips\\f1234567890.bmp", 0, 0, 5, "C:\\clips\\f1234567890.bmp"},  // 10 digits: not numbered
        {"C:\\clips\\", 0, 0, 1, "C:\\clips\\"},     // no file name
        {"C:\\clips\\.7", 0, 0, 1, "C:\\clips\\.7"},  // only an extension
        {"/d/\xC3\xA9t\xC3\xA9_9.bmp", 9, 9, 10, "/d/\xC3\xA9t\xC3\xA9_10.bmp"},
        {"/Z\xC3\xB6\x65/\xE6\x9D\xB1\xE4\xBA\xAC 01.gif", 1, 99, 2, "/Z\xC3\xB6\x65/\xE6\x9D\xB1\xE4\xBA\xAC 02.gif"},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        ASSERT_EQ(Set(&seq, Widen(c.path)), S_OK) << c.path;
        EXPECT_EQ(seq->m_lFirst, c.lFirst) << c.path;
        EXPECT_EQ(seq->m_lLimit, c.lLimit) << c.path;
        EXPECT_EQ(Narrow(FromWide(FormatFramePath(seq.Get(), c.n))), c.formatted) << c.path;
    }
}

TEST(FramePattern, FormatsNumbersIntoPaths)
{
    const struct {
        const char* path;
        LONG n;
        const char* expected;
    } aCases[] = {
        {"C:\\clips\\take0001.bmp", 10000, "C:\\clips\\take10000.bmp"},  // past the field width
        {"C:\\clips\\take0001.bmp", 0, "C:\\clips\\take0000.bmp"},
        {"C:\\clips\\f1.bmp", 2147483647, "C:\\clips\\f2147483647.bmp"},
        {"C:\\clips\\take0001.bmp", -1, "(refused)"},  // no file of a sequence has a negative number
        {"C:\\clips\\shot.bmp", -1, "(refused)"},
    };
    for (const auto& c : aCases)
        EXPECT_EQ(Format(c.path, c.n), c.expected) << c.path << " " << c.n;

    CTestSequence none;
    EXPECT_EQ(FormatFramePath(none.Get(), 0), nullptr);
}

TEST(FramePattern, RefusesNamesThatCannotServe)
{
    const std::string aRefused[] = {
        "",
        std::string(256, 'a') + "1.bmp",                           // a file name past 255 characters
        "/" + std::string(256, 'd') + "/f1.bmp",                   // ... a directory
        "/d/f1." + std::string(256, 'e'),                          // ... an extension
        DeepPath(32767 - 31),                                      // with room for its temporary file,
        DeepPath(40000),                                           // ... past what Windows opens
    };
    for (const std::string& path : aRefused) {
        CTestSequence seq;
        seq->m_lFirst = 5;
        EXPECT_EQ(Set(&seq, Widen(path)), AVIERR_BADPARAM) << path.size();
        EXPECT_EQ(seq->m_pszPattern, nullptr);
        EXPECT_EQ(seq->m_lFirst, 0);
        EXPECT_EQ(seq->m_lLimit, 0u);
        EXPECT_EQ(FormatFramePath(seq.Get(), 1), nullptr);
    }
    CTestSequence seq;
    EXPECT_EQ(SetFramePattern(seq.Get(), nullptr), AVIERR_BADPARAM);

    // A refused name leaves no pattern of an earlier one behind.
    ASSERT_EQ(Set(&seq, u"/d/f01.bmp"), S_OK);
    EXPECT_EQ(Set(&seq, Widen(aRefused[1])), AVIERR_BADPARAM);
    EXPECT_EQ(FormatFramePath(seq.Get(), 1), nullptr);
}

// Past the short form's limit a name takes its full path, which the native build keeps as it is
// (the long "\\?\" form is Windows', tested under Wine).
TEST(FramePattern, LongNamesTakeTheirFullPath)
{
    CTempDir dir;
    std::string folder = dir.Path();
    for (int i = 0; i < 3; i++)
        folder += "/" + std::string(120, char('a' + i));
    std::string path = folder + "/frame0001.bmp";
    ASSERT_GT(path.size(), 380u);
    EXPECT_EQ(Format(path, 2), folder + "/frame0002.bmp");

    // A relative long name is taken from the directory current when the pattern is set.
    std::string relative = std::string(120, 'r') + "/" + std::string(120, 's') + "/take01.tga";
    char szCurrent[4096];
    ASSERT_NE(getcwd(szCurrent, sizeof szCurrent), nullptr);
    EXPECT_EQ(Format(relative, 7), std::string(szCurrent) + "/" + relative.substr(0, relative.size() - 6) + "07.tga");
    EXPECT_EQ(Format("short01.tga", 7), "short07.tga");  // a short one stays relative

    std::string longest = DeepPath(32767 - 32);
    EXPECT_EQ(Format(longest, 2), longest.substr(0, longest.size() - 5) + "2.bmp");
}

// Natively a name reaches the file system as UTF-8; one that has no exact UTF-8 form (an unpaired
// surrogate) opens nothing rather than the file of the name it would have been turned into.
TEST(FramePattern, NamesReachOnlyTheirOwnFiles)
{
    CTempDir dir;
    std::string replaced = dir.File("x\xEF\xBF\xBD" "1.bmp");  // the name with U+FFFD in place of the surrogate
    WriteFileBytes(replaced, {1, 2, 3});
    std::u16string unpaired = Widen(dir.File("x"));
    unpaired += u'\xD800';
    unpaired += u"1.bmp";
    CTestSequence seq;
    ASSERT_EQ(Set(&seq, unpaired), S_OK);
    LPCWSTR pszPath = FormatFramePath(seq.Get(), 1);
    ASSERT_NE(pszPath, nullptr);
    EXPECT_FALSE(FrameFileExists(pszPath));
    EXPECT_EQ(OpenMmioFile(pszPath, MMIO_READ), nullptr);
    EXPECT_FALSE(DeleteFileW(pszPath));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_TRUE(FileExists(replaced));

    // A name outside ASCII opens its own file.
    std::string own = dir.File("s\xC5\x82o\xC5\x84" "ce0000.bmp");
    WriteFileBytes(own, {4, 5});
    ASSERT_EQ(Set(&seq, Widen(own)), S_OK);
    EXPECT_TRUE(FrameFileExists(FormatFramePath(seq.Get(), 0)));
    HMMIO hmmio = OpenMmioFile(FormatFramePath(seq.Get(), 0), MMIO_READ);
    ASSERT_NE(hmmio, nullptr);
    char ab[4] = {};
    EXPECT_EQ(mmioRead(hmmio, ab, 4), 2);
    EXPECT_EQ(ab[0], 4);
    mmioClose(hmmio, 0);
}

TEST(FrameFileExists, AnswersOnlyForFiles)
{
    CTempDir dir;
    WriteFileBytes(dir.File("f0001.bmp"), {1, 2, 3});
    ASSERT_EQ(mkdir(dir.File("f0002.bmp").c_str(), 0700), 0);  // a directory named like a frame file
    ASSERT_EQ(mkfifo(dir.File("f0004.bmp").c_str(), 0600), 0);  // a pipe, which must not hold the count up
    for (const auto& c : {std::make_pair("f0001.bmp", TRUE), std::make_pair("f0002.bmp", FALSE),
                          std::make_pair("f0003.bmp", FALSE), std::make_pair("f0004.bmp", FALSE)}) {
        std::u16string w = Widen(dir.File(c.first));
        EXPECT_EQ(FrameFileExists(reinterpret_cast<LPCWSTR>(w.c_str())), c.second) << c.first;
    }
    EXPECT_FALSE(FrameFileExists(reinterpret_cast<LPCWSTR>(u"")));
    EXPECT_FALSE(FrameFileExists(nullptr));
}
