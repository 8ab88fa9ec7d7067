// The imgseq command end to end: conversions that reproduce every frame, and clear failures.
#include "com_fixtures.h"

namespace {

struct ToolRun {
    int iExit;
    std::string output;  // standard output and standard error together
};

ToolRun RunTool(const std::string& args)
{
    std::string out = CommandOutput(std::string("'") + IMGSEQ_TOOL + "' " + args + " 2>&1; echo \"[exit $?]\"");
    size_t i = out.rfind("[exit ");
    if (i == std::string::npos)
        return {-1, out};
    return {atoi(out.c_str() + i + 6), out.substr(0, i)};
}

// Frames as the handler's own writer would leave them, each of its own kind.
void WriteMixedSequence(const CTempDir& dir)
{
    WriteFileBytes(dir.File("src0001.bmp"), SmallBmp(5, 3, 1));
    WriteFileBytes(dir.File("src0002.bmp"), BmpFile(DibFormat(6, 2, 8, 256), DibRows(6, 2, 8, 2)));
    WriteFileBytes(dir.File("src0003.bmp"), BmpFile(DibFormat(3, 3, 32, 0), DibRows(3, 3, 32, 3)));
    WriteFileBytes(dir.File("src0004.bmp"), BmpFile(DibFormat(4, 1, 8, 7), DibRows(4, 1, 8, 4)));
}

}  // namespace

TEST(ImgseqTool, ConvertReproducesEveryBmpFrame)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    ToolRun run = RunTool("convert " + dir.File("src0001.bmp") + " " + dir.File("dst00.bmp") + " --quiet");
    ASSERT_EQ(run.iExit, 0) << run.output;
    EXPECT_EQ(run.output, "");
    for (int i = 0; i < 4; i++) {
        std::string src = dir.File("src000" + std::to_string(i + 1) + ".bmp");
        std::string dst = dir.File("dst0" + std::to_string(i) + ".bmp");
        EXPECT_EQ(ReadFileBytes(dst), ReadFileBytes(src)) << dst;
    }
    EXPECT_FALSE(FileExists(dir.File("dst04.bmp")));

    run = RunTool("convert " + dir.File("src0001.bmp") + " " + dir.File("part7.bmp") + " --start 2 --count 2");
    ASSERT_EQ(run.iExit, 0) << run.output;
    EXPECT_NE(run.output.find("converted 2 frames"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFileBytes(dir.File("part7.bmp")), ReadFileBytes(dir.File("src0003.bmp")));
    EXPECT_EQ(ReadFileBytes(dir.File("part8.bmp")), ReadFileBytes(dir.File("src0004.bmp")));
    EXPECT_FALSE(FileExists(dir.File("part9.bmp")));
}

TEST(ImgseqTool, InfoAndCheckDescribeTheSequence)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    ToolRun run = RunTool("info " + dir.File("src0001.bmp") + " --json --frames");
    ASSERT_EQ(run.iExit, 0) << run.output;
    for (const char* psz : {"\"first\": 1", "\"frameCount\": 4", "\"rate\": 30", "\"width\": 5", "\"height\": 3",
                            "\"bitCount\": 24", "\"suggestedBufferSize\": 48", "src%4.4d.bmp", "\"colours\": 7"})
        EXPECT_NE(run.output.find(psz), std::string::npos) << psz << "\n" << run.output;
    run = RunTool("check " + dir.File("src0001.bmp"));
    EXPECT_EQ(run.iExit, 0) << run.output;
    EXPECT_EQ(run.output, "4 of 4 frames decoded\n");
}

TEST(ImgseqTool, FailuresNameTheCodeTheFrameAndTheFile)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    WriteFileBytes(dir.File("src0003.bmp"), Bytes{'G', 'I', 'X', '8', '9', 'a'});
    std::string src = dir.File("src0001.bmp");
    struct Case {
        const char* pszName;
        std::string args;
        int iExit;
        std::vector<std::string> says;
    } s_aCases[] = {
        {"a missing sequence", "info " + dir.File("none0001.bmp"), 1,
         {"AVIERR_FILEREAD", "missing", dir.File("none0001.bmp")}},
        {"a frame that is no image", "check " + src, 1,
         {"AVIERR_BADFORMAT", "frame 2", dir.File("src0003.bmp"), "3 of 4 frames decoded, 1 failed"}},
        {"converting past it", "convert " + src + " " + dir.File("out0.bmp") + " --quiet", 1,
         {"AVIERR_BADFORMAT", "frame 2", dir.File("src0003.bmp")}},
        {"an extension no writer takes", "convert " + src + " " + dir.File("out0.jpg") + " --count 1", 1,
         {"AVIERR_BADFORMAT", "extension", "frame 0", dir.File("out0.jpg")}},
        {"more frames than the digits hold", "convert " + src + " " + dir.File("d9.bmp") + " --count 2", 1,
         {"AVIERR_FILEWRITE", "digits", "frame 1", dir.File("d10.bmp")}},
        {"frames past the end", "convert " + src + " " + dir.File("e0.bmp") + " --start 3 --count 2", 1,
         {"holds 4 frames"}},
        {"no command", "", 2, {"usage: imgseq COMMAND"}},
        {"an unknown command", "play " + src, 2, {"unknown command play"}},
        {"an unknown option", "info " + src + " --colour", 2, {"unknown option --colour", "usage: imgseq info"}},
        {"a count of none", "convert " + src + " " + dir.File("f0.bmp") + " --count 0", 2, {"--count"}},
        {"several frames into one name", "convert " + src + " " + dir.File("one.bmp") + " --count 3", 2,
         {"one frame"}},
        {"a missing destination", "convert " + src, 2, {"usage: imgseq convert"}},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.iExit, c.iExit) << run.output;
        for (const std::string& s : c.says)
            EXPECT_NE(run.output.find(s), std::string::npos) << s << "\n" << run.output;
    }
    EXPECT_FALSE(FileExists(dir.File("out0.bmp.tmp")));
}

TEST(ImgseqTool, HelpForEveryCommand)
{
    for (const char* psz : {"--help", "help", "info --help", "check --help", "convert --help", "sample --help",
                            "help convert", "info -h"}) {
        ToolRun run = RunTool(psz);
        EXPECT_EQ(run.iExit, 0) << psz;
        EXPECT_EQ(run.output.rfind("usage: imgseq", 0), 0u) << run.output;
    }
}
