// Frame path patterns: how a frame file's name becomes a numbered pattern, how the pattern
// formats back into paths, and which paths are refused rather than shortened.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct Pattern {
    std::string pattern;  // narrowed; empty when the path was refused
    LONG lFirst;
    DWORD lLimit;
};

Pattern Build(const std::string& path)
{
    std::u16string w = Widen(path);
    WCHAR sz[kPatternChars];
    for (WCHAR& ch : sz)
        ch = 0x7777;  // no terminator unless BuildFramePattern writes one
    DWORD lLimit = 12345;
    LONG lFirst = BuildFramePattern(reinterpret_cast<LPCWSTR>(w.c_str()), sz, &lLimit);
    char szNarrow[kPatternChars * 3];
    WideCharToMultiByte(CP_ACP, 0, sz, -1, szNarrow, sizeof szNarrow, nullptr, nullptr);
    return {szNarrow, lFirst, lLimit};
}

// Formats number n of the pattern built from path; "" with FALSE when refused.
std::string Format(const std::string& path, LONG n, BOOL* pfOk = nullptr)
{
    std::u16string w = Widen(path);
    WCHAR sz[kPatternChars];
    DWORD lLimit;
    BuildFramePattern(reinterpret_cast<LPCWSTR>(w.c_str()), sz, &lLimit);
    char szOut[kFramePathBytes];
    szOut[0] = 'x';
    BOOL fOk = FormatFramePath(szOut, sz, n);
    if (pfOk != nullptr)
        *pfOk = fOk;
    EXPECT_EQ(fOk == FALSE, szOut[0] == 0) << path;
    return szOut;
}

}  // namespace

TEST(FramePattern, DigitRunBecomesTheField)
{
    const struct {
        const char* path;
        Pattern expected;
    } aCases[] = {
        {"C:\\clips\\take0001.bmp", {"C:\\clips\\take%4.4d.bmp", 1, 9999}},
        {"C:\\clips\\x9.bmp", {"C:\\clips\\x%1.1d.bmp", 9, 9}},
        {"C:\\clips\\shot.bmp", {"C:\\clips\\shot.bmp", 0, 0}},             // no digits
        {"C:\\clips\\0001.bmp", {"C:\\clips\\0001.bmp", 0, 0}},             // all digits
        {"C:7.bmp", {"C:7.bmp", 0, 0}},                                    // all digits after a drive
        {"C:\\clips\\a0.b1.gif", {"C:\\clips\\a0.b%1.1d.gif", 1, 9}},       // the last dot starts the extension
        {"C:\\clips.old\\shot7", {"C:\\clips.old\\shot%1.1d", 7, 9}},       // a dot in the directory only
        {"/data/run.2/f12.tga", {"/data/run.2/f%2.2d.tga", 12, 99}},        // forward slashes
        {"D:f05", {"D:f%2.2d", 5, 99}},                                    // drive, no directory
        {"C:\\50%\\f01.pcx", {"C:\\50%%\\f%2.2d.pcx", 1, 99}},              // percent signs doubled
        {"C:\\clips\\%d7%s.bmp", {"C:\\clips\\%%d7%%s.bmp", 0, 0}},         // digits not at the end
        {"C:\\clips\\f123456789.bmp", {"C:\\clips\\f%9.9d.bmp", 123456789, 999999999}},
        {"C:\\clips\\f1234567890.bmp", {"C:\\clips\\f1234567890.bmp", 0, 0}},  // 10 digits: not numbered
        {"C:\\clips\\f99999999999999999999.bmp", {"C:\\clips\\f99999999999999999999.bmp", 0, 0}},
        {"C:\\clips\\", {"C:\\clips\\", 0, 0}},                             // no file name
        {"C:\\clips\\.7", {"C:\\clips\\.7", 0, 0}},                         // only an extension
    };
    for (const auto& c : aCases) {
        Pattern p = Build(c.path);
        EXPECT_EQ(p.pattern, c.expected.pattern) << c.path;
        EXPECT_EQ(p.lFirst, c.expected.lFirst) << c.path;
        EXPECT_EQ(p.lLimit, c.expected.lLimit) << c.path;
    }
}

TEST(FramePattern, FormatsNumbersIntoPaths)
{
    const struct {
        const char* path;
        LONG n;
        const char* expected;
    } aCases[] = {
        {"C:\\clips\\take0001.bmp", 12, "C:\\clips\\take0012.bmp"},
        {"C:\\clips\\take0001.bmp", 10000, "C:\\clips\\take10000.bmp"},  // past the field width
        {"C:\\clips\\take0001.bmp", 0, "C:\\clips\\take0000.bmp"},
        {"C:\\50%\\f01.pcx", 3, "C:\\50%\\f03.pcx"},
        {"C:\\clips\\%d7%s.bmp", 42, "C:\\clips\\%d7%s.bmp"},  // an unnumbered path formats to itself
        {"C:\\clips\\f1234567890.bmp", 5, "C:\\clips\\f1234567890.bmp"},
        {"/d/\xC3\xA9t\xC3\xA9_9.bmp", 10, "/d/\xC3\xA9t\xC3\xA9_10.bmp"},  // narrowed through the code page
    };
    for (const auto& c : aCases)
        EXPECT_EQ(Format(c.path, c.n), c.expected) << c.path << " " << c.n;
}

TEST(FramePattern, RefusesPathsThatWouldNotFit)
{
    // The pattern must narrow to 259 bytes: with a 1-digit run ("%1.1d" for "1") the longest path
    // is 255 characters, and its frame paths may grow to 259 bytes.
    std::string dir = "/" + std::string(100, 'd') + "/";
    std::string longest = dir + std::string(148, 'a') + "1.bmp";
    ASSERT_EQ(longest.size(), 255u);
    EXPECT_EQ(Build(longest).pattern, dir + std::string(148, 'a') + "%1.1d.bmp");
    EXPECT_EQ(Format(longest, 99999), dir + std::string(148, 'a') + "99999.bmp");
    BOOL fOk = TRUE;
    EXPECT_EQ(Format(longest, 999999, &fOk), "");  // 260 bytes formatted: refused, not cut
    EXPECT_FALSE(fOk);
    std::string unnumbered = dir + std::string(153, 'a') + ".bmp";  // 259 characters, no field
    EXPECT_EQ(Build(unnumbered).pattern, unnumbered);

    const std::string aRefused[] = {
        dir + std::string(149, 'a') + "1.bmp",         // a pattern of 260 bytes
        dir + std::string(154, 'a') + ".bmp",          // 260 characters, no digit run
        std::string(300, 'p') + "1.bmp",               // far too long
        std::string(256, 'a') + ".b",                  // a file name past 255 characters
        "/" + std::string(200, '%') + "/f1.bmp",       // doubled percent signs pass 259 bytes
        std::string(254, '%') + "1.%%%",               // ... and the 520 wide characters
    };
    for (const std::string& path : aRefused) {
        Pattern p = Build(path);
        EXPECT_EQ(p.pattern, "") << path;
        EXPECT_EQ(p.lFirst, 0) << path;
        EXPECT_EQ(p.lLimit, 0u) << path;
        BOOL fOkRefused = TRUE;
        EXPECT_EQ(Format(path, 1, &fOkRefused), "") << path;
        EXPECT_FALSE(fOkRefused) << path;
    }
    // Under 260 characters but past 259 bytes once narrowed (two bytes per character here).
    std::string wide;
    for (int i = 0; i < 130; i++)
        wide += "\xC3\xA9";
    EXPECT_EQ(Build("/" + wide + "1.bmp").pattern, "");
    EXPECT_EQ(Build(std::string()).pattern, "");
}

TEST(FrameFileExists, AnswersOnlyForFiles)
{
    CTempDir dir;
    WriteFileBytes(dir.File("f0001.bmp"), {1, 2, 3});
    ASSERT_EQ(mkdir(dir.File("f0002.bmp").c_str(), 0700), 0);  // a directory named like a frame file
    ASSERT_EQ(mkfifo(dir.File("f0004.bmp").c_str(), 0600), 0);  // a pipe, which must not hold the count up
    EXPECT_TRUE(FrameFileExists(dir.File("f0001.bmp").c_str()));
    EXPECT_FALSE(FrameFileExists(dir.File("f0002.bmp").c_str()));
    EXPECT_FALSE(FrameFileExists(dir.File("f0003.bmp").c_str()));
    EXPECT_FALSE(FrameFileExists(dir.File("f0004.bmp").c_str()));
    EXPECT_FALSE(FrameFileExists(""));
}
