// The imgseq command end to end on real files: conversions that reproduce every frame, sequences
// named every way, gaps and changes of format that are told, writes that destroy nothing, clear
// failures, and the progress bar on a pseudo-terminal.
#include "com_fixtures.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// For a run whose exit status could not be learned, iExit is -1, a value that differs from the 0,
// 1 and 2 the cases expect.
struct ToolRun {
    int iExit;
    std::string output;  // standard output and standard error together
};

// Runs the tool through the shell and learns its exit status from a marker the shell prints after
// it. The arguments go into the command line as they are, so names with characters special to the
// shell must come through Quote.
ToolRun RunTool(const std::string& args)
{
    // The echo stands after a semicolon, so it runs whether the tool succeeds or fails, and $? is
    // still the tool's own status there. The redirection merges the two outputs, so a case can
    // look for warnings and results in one text.
    std::string out = CommandOutput(std::string("'") + IMGSEQ_TOOL + "' " + args + " 2>&1; echo \"[exit $?]\"");
    // Searching from the end finds the shell's marker even if the tool itself printed the same
    // words earlier.
    size_t i = out.rfind("[exit ");
    if (i == std::string::npos)
        return {-1, out};
    // The marker's opening "[exit " is six characters, and atoi stops at the bracket: "[exit 2]"
    // gives 2. The text before the marker is the tool's output, untouched, so tests can compare it
    // with an empty string.
    return {atoi(out.c_str() + i + 6), out.substr(0, i)};
}

// The command on a pseudo-terminal of cColumns columns: everything the terminal received.
ToolRun RunOnTerminal(const std::vector<std::string>& args, int cColumns)
{
    // The width must be set before the command starts, as forkpty gives the new terminal this
    // size. ProgressBarOnATerminal measures its lines against it.
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(cColumns);
    int fdTerminal = -1;
    pid_t pid = forkpty(&fdTerminal, nullptr, nullptr, &size);
    // The child never leaves this block: either execv replaces it or _exit ends it.
    if (pid == 0) {
        // No shell stands between here and the tool, so these arguments need no Quote. The
        // pointers refer to strings in the child's own copy of args, which lives until execv has
        // taken them over, and the list must end in a null pointer.
        std::vector<char*> argv = {const_cast<char*>(IMGSEQ_TOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(IMGSEQ_TOOL, argv.data());
        // Reached when execv fails. Returning would let a second copy of the test program run on,
        // and exit would run the handlers inherited from the parent; _exit does neither.
        _exit(127);
    }
    // The output is drained before waitpid: a command that fills the terminal's buffer blocks
    // until someone reads, so waiting first could hang both sides.
    std::string out;
    char buf[4096];
    ssize_t cb;
    while ((cb = read(fdTerminal, buf, sizeof buf)) > 0)  // ends in EIO once the command is gone
        out.append(buf, size_t(cb));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fdTerminal);
    // A command ended by a signal has no exit status and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Within single quotes the shell leaves spaces, double quotes, backslashes and # alone. A name
// that holds a single quote would end the quoting early, so the tests use none.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The texts may stand anywhere in the output, in any order. The checks are EXPECTs, so one run
// reports a wrong status and each absent text together.
void ExpectSays(const ToolRun& run, int iExit, const std::vector<std::string>& says)
{
    EXPECT_EQ(run.iExit, iExit) << run.output;
    for (const std::string& s : says)
        EXPECT_NE(run.output.find(s), std::string::npos) << "expected: " << s << "\n" << run.output;
}

// A run of the command, its exit status and what its output must hold.
struct ToolCase {
    const char* pszName;
    std::string args;
    int iExit;
    // Each entry is matched as a substring; a trailing newline in it pins the end of a line.
    std::vector<std::string> says;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to keep in
// step. The cases run in table order and share their test's folder, so files written by one are
// there for the next.
template <size_t N>
void RunCases(const ToolCase (&aCases)[N])
{
    for (const ToolCase& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ExpectSays(RunTool(c.args), c.iExit, c.says);
    }
}

// Frames as the handler's own writer would leave them, each of its own kind.
void WriteMixedSequence(const CTempDir& dir)
{
    // File numbers start at 1 while frame indexes start at 0, so src0003.bmp is frame 2. The
    // depths run 24, 8, 32, 8 and no two sizes agree, so each step from one frame to the next is a
    // change that check can report.
    WriteFileBytes(dir.File("src0001.bmp"), SmallBmp(5, 3, 1));
    WriteFileBytes(dir.File("src0002.bmp"), BmpFile(DibFormat(6, 2, 8, 256), DibRows(6, 2, 8, 2)));
    WriteFileBytes(dir.File("src0003.bmp"), BmpFile(DibFormat(3, 3, 32, 0), DibRows(3, 3, 32, 3)));
    WriteFileBytes(dir.File("src0004.bmp"), BmpFile(DibFormat(4, 1, 8, 7), DibRows(4, 1, 8, 4)));
}

// shot0001.tga ... shot0010.tga through the handler's writer, less the numbers in `missing`.
void WriteShots(const CTempDir& dir, const std::vector<int>& missing, int cFrames = 10)
{
    // The ASSERTs here leave this helper alone; the calling test goes on, with the failure
    // recorded.
    ToolRun run = RunTool("sample " + dir.File("shot0001.tga") + " --count " + std::to_string(cFrames));
    ASSERT_EQ(run.iExit, 0) << run.output;
    // The padding suits numbers from 1 to 99: 5 becomes shot0005 and 10 becomes shot0010. A number
    // that was not written makes unlink fail, and so the test.
    for (int n : missing)
        ASSERT_EQ(unlink(dir.File("shot" + std::string(n < 10 ? "000" : "00") + std::to_string(n) + ".tga").c_str()), 0);
}

}  // namespace

TEST(ImgseqTool, ConvertReproducesEveryBmpFrame)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    // The destination's digits give the first number and the width: dst00.bmp takes src0001.bmp,
    // and the fourth frame lands in dst03.bmp.
    ToolRun run = RunTool("convert " + dir.File("src0001.bmp") + " " + dir.File("dst00.bmp") + " --quiet");
    ASSERT_EQ(run.iExit, 0) << run.output;
    EXPECT_EQ(run.output, "");
    for (int i = 0; i < 4; i++) {
        std::string src = dir.File("src000" + std::to_string(i + 1) + ".bmp");
        std::string dst = dir.File("dst0" + std::to_string(i) + ".bmp");
        EXPECT_EQ(ReadFileBytes(dst), ReadFileBytes(src)) << dst;
    }
    EXPECT_FALSE(FileExists(dir.File("dst04.bmp")));

    // --start is a frame index, not a file number: index 2 is src0003.bmp. The two frames fill
    // part7.bmp and part8.bmp, just within the single digit.
    run = RunTool("convert " + dir.File("src0001.bmp") + " " + dir.File("part7.bmp") + " --start 2 --count=2");
    ASSERT_EQ(run.iExit, 0) << run.output;
    EXPECT_NE(run.output.find("converted 2 frames"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFileBytes(dir.File("part7.bmp")), ReadFileBytes(dir.File("src0003.bmp")));
    EXPECT_EQ(ReadFileBytes(dir.File("part8.bmp")), ReadFileBytes(dir.File("src0004.bmp")));
    EXPECT_FALSE(FileExists(dir.File("part9.bmp")));

    // A pattern as the destination keeps each frame's number; a missing folder is made.
    run = RunTool("convert " + Quote(dir.File("src%04d.bmp")) + " 2-3 " + Quote(dir.File("new/keep####.bmp")));
    // The comparison is of the whole output, so an added warning would fail it. The hashes given
    // for the destination come back in printf form, #### as %04d.
    ASSERT_EQ(run.iExit, 0) << run.output;
    EXPECT_EQ(run.output, "converted 2 frames of " + dir.File("src%04d.bmp") + " into " + dir.File("new/keep%04d.bmp") +
                              "\n");
    EXPECT_EQ(ReadFileBytes(dir.File("new/keep0002.bmp")), ReadFileBytes(dir.File("src0002.bmp")));
    EXPECT_EQ(ReadFileBytes(dir.File("new/keep0003.bmp")), ReadFileBytes(dir.File("src0003.bmp")));
    EXPECT_FALSE(FileExists(dir.File("new/keep0004.bmp")));
}

TEST(ImgseqTool, InfoAndCheckDescribeTheSequence)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    // RunTool merges standard error into the output, so a warning printed beside the JSON would
    // make the parse throw.
    ToolRun run = RunTool("info " + dir.File("src0001.bmp") + " --json --frames");
    ASSERT_EQ(run.iExit, 0) << run.output;
    nlohmann::json j = nlohmann::json::parse(run.output);
    EXPECT_EQ(j["pattern"], dir.File("src%04d.bmp"));
    EXPECT_EQ(j["first"], 1);
    EXPECT_EQ(j["last"], 4);
    EXPECT_EQ(j["frameCount"], 4);
    EXPECT_EQ(j["rate"], 30);
    EXPECT_EQ(j["scale"], 1);
    EXPECT_DOUBLE_EQ(j["durationSeconds"].get<double>(), 4.0 / 30);
    EXPECT_EQ(j["width"], 5);
    EXPECT_EQ(j["height"], 3);
    EXPECT_EQ(j["bitCount"], 24);
    // A row of 5 pixels at 24 bits is 15 bytes, padded to 16, and 3 rows make 48. The other frames
    // need less: 16, 36 and 4 bytes.
    EXPECT_EQ(j["suggestedBufferSize"], 48);
    // Runs of files are pairs of first and last number, both included.
    EXPECT_EQ(j["files"], nlohmann::json::parse("[[1, 4]]"));
    EXPECT_EQ(j["missing"], nlohmann::json::array());
    ASSERT_EQ(j["frames"].size(), 4u);
    // The entries go by frame index, so entry 3 is src0004.bmp with its palette of 7, and entry 2
    // is the 32-bit src0003.bmp.
    EXPECT_EQ(j["frames"][3]["colours"], 7);
    EXPECT_EQ(j["frames"][2]["bitCount"], 32);
    EXPECT_EQ(j["frames"][2]["format"], "bmp");

    run = RunTool("info " + dir.File("src0001.bmp"));
    ASSERT_EQ(run.iExit, 0) << run.output;
    for (const char* psz : {"pattern       ", "first number  1\n", "last number   4\n", "frames        4\n",
                            "duration      0.133 seconds\n", "files         1-4\n"})
        EXPECT_NE(run.output.find(psz), std::string::npos) << psz << "\n" << run.output;

    // For check, --quiet still leaves the warnings and the closing count in the output.
    run = RunTool("check " + dir.File("src0001.bmp") + " --quiet");
    EXPECT_EQ(run.iExit, 0) << run.output;
    // Sizes and depths change from frame to frame: told, but no failure without --strict.
    EXPECT_NE(run.output.find("warning: frame 1 (file " + dir.File("src0002.bmp") + ") is 6 x 2, 8 bits after 5 x 3, 24 bits"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("4 of 4 frames decoded\n"), std::string::npos) << run.output;
    // The files are the same as before; --strict alone turns the changes of format into exit
    // status 1.
    run = RunTool("check --strict " + dir.File("src0001.bmp"));
    EXPECT_EQ(run.iExit, 1) << run.output;
    run = RunTool("check --json " + dir.File("src0001.bmp"));
    EXPECT_EQ(run.iExit, 0) << run.output;
    j = nlohmann::json::parse(run.output);
    EXPECT_EQ(j["decoded"], 4);
    // Four frames have three steps between them, and each step changes both size and depth. Entry
    // 0 is the step from frame 0 to frame 1.
    EXPECT_EQ(j["changes"].size(), 3u);
    EXPECT_EQ(j["changes"][0]["to"], "6 x 2, 8 bits");
    EXPECT_TRUE(j["ok"].get<bool>());

    // Opened at its last file the sequence has one frame, with no earlier one to differ from, so
    // the count, in the singular, is the whole output.
    run = RunTool("check " + dir.File("src0004.bmp"));
    EXPECT_EQ(run.output, "1 of 1 frame decoded\n");

    // --rate describes the sequence at another rate; what is not a rate is a misuse.
    std::string first = dir.File("src0001.bmp");
    // Four frames at 24000/1001 last 4 x 1001 / 24000 = 0.1668 seconds, shown as 0.167. The
    // decimal 12.5 must come out as the exact fraction 25/2.
    const ToolCase aRates[] = {
        {"NTSC film", "info --rate 24000/1001 " + first, 0, {"rate          24000/1001 frames per second\n",
                                                            "duration      0.167 seconds\n"}},
        {"decimal", "info --rate=12.5 --json " + first, 0, {"\"rate\":25,\"scale\":2,"}},
        {"zero", "info --rate 0 " + first, 2, {"--rate 0: not a frame rate; it takes N, N/D or N.F"}},
        {"absurd", "info --rate 1000000 " + first, 2, {"not a frame rate"}},
        {"a word", "info --rate fast " + first, 2, {"not a frame rate"}},
    };
    RunCases(aRates);
}

// A frame file starts the sequence at its own number, while a pattern starts it at the lowest
// number found. Bounds include both ends, so 2-5 is 4 frames and shot0003.tga up to 10 is 8.
TEST(ImgseqTool, SequencesNamedEveryWay)
{
    CTempDir dir;
    WriteShots(dir, {});
    ToolRun run = RunTool("sample " + Quote(dir.File("dot.####.bmp")) + " --count 3");
    ASSERT_EQ(run.iExit, 0) << run.output;
    struct Case {
        const char* pszName;
        std::string args;
        std::string first, last, frames;
    } s_aCases[] = {
        {"a frame file", dir.File("shot0003.tga"), "3", "10", "8"},
        {"a printf pattern", Quote(dir.File("shot%04d.tga")), "1", "10", "10"},
        {"a hash pattern", Quote(dir.File("shot####.tga")), "1", "10", "10"},
        {"a hash pattern after a dot", Quote(dir.File("dot.####.bmp")), "1", "3", "3"},
        {"a range", Quote(dir.File("shot%04d.tga")) + " 2-5", "2", "5", "4"},
        {"--first and --last", Quote(dir.File("shot####.tga")) + " --first=4 --last 6", "4", "6", "3"},
        {"--last alone, with a frame file", dir.File("shot0002.tga") + " --last 3", "2", "3", "2"},
        {"a name after --", "-- " + dir.File("shot0009.tga"), "9", "10", "2"},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        run = RunTool("info " + c.args);
        ASSERT_EQ(run.iExit, 0) << run.output;
        // The newline closes each expected line, so an expected 1 is not satisfied by 10.
        for (const std::string& line : {"first number  " + c.first + "\n", "last number   " + c.last + "\n",
                                        "frames        " + c.frames + "\n"})
            EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
}

// With 5 and 8 gone, files 1-4, 6-7 and 9-10 remain. A sequence read from 1 stops at 4, and the
// files past the gap are 6, 7, 9 and 10, hence "4 files".
TEST(ImgseqTool, GapsAreNeverSilent)
{
    CTempDir dir;
    WriteShots(dir, {5, 8});
    std::string shots = Quote(dir.File("shot%04d.tga"));
    // A gap makes check exit with 1, while info and convert tell of it and exit with 0. A range of
    // 1-4 ends before the gap and passes. In 9-12 nothing stands past the missing 11, so the
    // message speaks of the range's end instead. Starting from 6, the first missing number is 8.
    const ToolCase s_aCases[] = {
        {"info lists what exists and what is missing", "info " + shots, 0,
         {"frames        4\n", "files         1-4, 6-7, 9-10; missing 5, 8\n"}},
        {"check names the first missing number", "check " + shots, 1,
         {"number 5 is missing, so 4 files of " + dir.File("shot%04d.tga") + " past it (6-7, 9-10) are left out",
          "4 of 4 frames decoded"}},
        {"check within a range that has no gap", "check " + shots + " 1-4", 0, {"4 of 4 frames decoded"}},
        {"check of a range past the files", "check " + shots + " 9-12", 1,
         {"number 11 is missing: the files end before the range does", "2 of 2 frames decoded"}},
        {"check from after the gap", "check " + dir.File("shot0006.tga") + " --json", 1,
         {"\"firstMissing\":8", "\"filesPastGap\":[[9,10]]", "\"ok\":false"}},
        {"convert tells what it leaves out", "convert " + shots + " " + dir.File("out/o0001.bmp"), 0,
         {"warning: number 5 is missing, so 4 files", "converted 4 frames"}},
    };
    RunCases(s_aCases);
}

TEST(ImgseqTool, WritesDestroyNothingUnasked)
{
    CTempDir dir;
    WriteShots(dir, {});
    std::string shots = dir.File("shot0001.tga");
    // Taken before the cases run, as two of them aim a forced conversion at files of the source
    // itself.
    Bytes first = ReadFileBytes(dir.File("shot0001.tga"));
    Bytes second = ReadFileBytes(dir.File("shot0002.tga"));
    // An older and longer run in the destination.
    ASSERT_EQ(RunTool("sample " + dir.File("old/f01.bmp") + " --count 20 --width 3").iExit, 0);
    // Of the 20 files in old, a forced write of 3 replaces 1 to 3 and leaves 4-20, which is 17.
    // From d8.bmp three frames would need 8, 9 and 10, one digit too many. The spelling old/../
    // leads back to the source's folder, and works because the sample run above made old.
    const ToolCase s_aCases[] = {
        {"over existing files", "convert " + shots + " " + dir.File("old/f01.bmp") + " --count 3", 1,
         {dir.File("old/f01.bmp") + " and 2 more of the files to write exist", "--force (-y)", "nothing was written"}},
        {"over the source's own files, even forced", "convert " + shots + " " + dir.File("shot0002.tga") + " -y", 1,
         {dir.File("shot0002.tga") + " is one of the source's own files"}},
        {"the same through another spelling", "convert " + shots + " " + dir.File("old/../shot%04d.tga") + " --force", 1,
         {"is one of the source's own files"}},
        {"more frames than the digits hold", "convert " + shots + " " + dir.File("d8.bmp") + " --count 3", 1,
         {"the last of 3 frames would be number 10, which does not fit the 1 digit of " + dir.File("d%01d.bmp"),
          "nothing was written"}},
        {"a single frame over an existing file", "sample " + dir.File("shot0004.tga") + " --count 1", 1,
         {dir.File("shot0004.tga") + " exists;"}},
        {"forced over a longer run", "convert " + shots + " " + dir.File("old/f01.bmp") + " --count 3 --force", 0,
         {"warning: 17 older files of " + dir.File("old/f%02d.bmp") +
              " remain past the new end (4-20); the sequence now reads on into them",
          "converted 3 frames"}},
    };
    RunCases(s_aCases);
    // The frame numbered 8 would have fitted, so its absence shows that the digits are checked
    // before the first write.
    EXPECT_FALSE(FileExists(dir.File("d8.bmp")));
    EXPECT_EQ(ReadFileBytes(dir.File("shot0001.tga")), first);
    EXPECT_EQ(ReadFileBytes(dir.File("shot0002.tga")), second);
    EXPECT_EQ(ReadFileBytes(dir.File("shot0004.tga")).size(), first.size());
}

TEST(ImgseqTool, FailuresNameTheCodeTheFrameAndTheFile)
{
    CTempDir dir;
    WriteMixedSequence(dir);
    // Replaces the good third frame written above. One letter off a GIF signature, it spoils frame
    // 2 and leaves good frames on both sides.
    WriteFileBytes(dir.File("src0003.bmp"), Bytes{'G', 'I', 'X', '8', '9', 'a'});
    WriteFileBytes(dir.File("text0001.bmp"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(mkdir(dir.File("folder0001.bmp").c_str(), 0755), 0);
    // This convert is ImageMagick's program, not the tool's command of that name. It supplies a
    // TIFF with JPEG compression, which the TIFF standard numbers 7.
    ASSERT_EQ(RunCommand("convert -size 8x4 xc:red -compress JPEG " + dir.File("jpeg0001.tif")), 0);
    WriteFileBytes(dir.File("deep0001.bmp"), BmpFile(DibFormat(3, 3, 32, 0), DibRows(3, 3, 32, 3)));
    std::string src = dir.File("src0001.bmp");
    // Status 1 stands for work that failed and 2 for a command line that makes no sense, which may
    // bring the usage text with it. check goes on past the bad frame 2 and counts 3 of 4. --start
    // 3 --count 2 asks for indexes 3 and 4 where the last is 3. one.bmp has no digits to count up,
    // so it can take one frame.
    const ToolCase s_aCases[] = {
        {"a missing sequence", "info " + dir.File("none0001.bmp"), 1, {"the file is missing", dir.File("none0001.bmp")}},
        {"a folder", "check " + dir.File("folder0001.bmp"), 1, {"it is a folder, not a frame file"}},
        {"a file that is no image", "info " + dir.File("text0001.bmp"), 1,
         {"not an image of a kind the handler reads", dir.File("text0001.bmp")}},
        {"a TIFF compression not read", "info " + dir.File("jpeg0001.tif"), 1,
         {"AVIERR_BADFORMAT: TIFF compression 7 is not read", dir.File("jpeg0001.tif")}},
        {"a pattern no file matches", "info " + Quote(dir.File("none%03d.bmp")), 1,
         {"no file of the pattern " + dir.File("none%03d.bmp") + " exists"}},
        {"a frame that is no image", "check " + src, 1,
         {"AVIERR_BADFORMAT", "frame 2", dir.File("src0003.bmp"), "3 of 4 frames decoded, 1 failed"}},
        {"converting past it", "convert " + src + " " + dir.File("out0.bmp") + " --quiet", 1,
         {"AVIERR_BADFORMAT", "frame 2", dir.File("src0003.bmp")}},
        {"an extension no writer takes", "convert " + src + " " + dir.File("out0.webp") + " --count 1", 1,
         {"AVIERR_BADFORMAT", "extension", "frame 0", dir.File("out0.webp")}},
        {"a depth the writer does not take", "convert " + dir.File("deep0001.bmp") + " " + dir.File("deep.jpg"), 1,
         {"AVIERR_BADFORMAT: the frame's format cannot be written as JPG, which takes frames of 8 and 24 bits"}},
        {"frames past the end", "convert " + src + " " + dir.File("e0.bmp") + " --start 3 --count 2", 1,
         {"holds 4 frames"}},
        {"no command", "", 2, {"no command given", "usage: imgseq COMMAND"}},
        {"an unknown command", "play " + src, 2, {"unknown command play"}},
        {"an unknown option", "info " + src + " --colour", 2, {"unknown option --colour", "usage: imgseq info"}},
        {"a count of none", "convert " + src + " " + dir.File("f0.bmp") + " --count 0", 2, {"--count"}},
        {"several frames into one name", "convert " + src + " " + dir.File("one.bmp") + " --count 3", 2,
         {"one frame"}},
        {"a missing destination", "convert " + src, 2, {"usage: imgseq convert"}},
        {"a pattern without a width", "info " + Quote(dir.File("src%d.bmp")), 2, {"as in %04d"}},
        {"a range that is none", "info " + src + " 5-2", 2, {"a RANGE is two file numbers"}},
        {"a range and --first", "info " + src + " 1-2 --first 1", 2, {"not both"}},
    };
    RunCases(s_aCases);
    // The conversion that failed at frame 2 must not leave a temporary file under this name.
    EXPECT_FALSE(FileExists(dir.File("out0.bmp.tmp")));
}

TEST(ImgseqTool, JsonHoldsAnyFileNameAsText)
{
    CTempDir dir;
    // Quotes, a backslash, a tab, a control character and letters beyond ASCII.
    std::string name = dir.File("caf\xc3\xa9 \"q\" \\ \t\x01-0001.bmp");
    // The digits before the extension make even this name a sequence of one frame. It holds no
    // single quote, so Quote carries it through the shell unchanged.
    WriteFileBytes(name, SmallBmp(2, 2, 1));
    for (const std::string& args : {"info --json --frames " + Quote(name), "check --json " + Quote(name)}) {
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.iExit, 0) << run.output;
        nlohmann::json j = nlohmann::json::parse(run.output);  // throws on text that is not UTF-8
        // The parser has undone the JSON escapes, so equality with the raw name shows that each
        // character was escaped in a way that can be read back.
        EXPECT_EQ(j["sequence"], name);
    }
}

TEST(ImgseqTool, HelpAndVersion)
{
    for (const char* psz : {"--help", "help", "info --help", "check --help", "convert --help", "sample --help",
                            "help convert", "info -h"}) {
        ToolRun run = RunTool(psz);
        EXPECT_EQ(run.iExit, 0) << psz;
        // rfind with position 0 can match at the start alone, so this demands that the usage come
        // first, with no error text before it.
        EXPECT_EQ(run.output.rfind("usage: imgseq", 0), 0u) << run.output;
    }
    ToolRun run = RunTool("help convert");
    EXPECT_NE(run.output.find("--start N"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("index into the sequence"), std::string::npos) << run.output;
    run = RunTool("--version");
    EXPECT_EQ(run.iExit, 0);
    EXPECT_EQ(run.output.rfind("imgseq ", 0), 0u) << run.output;
    // Asking for help on a command that does not exist is a misuse, with status 2, unlike the help
    // requests above.
    ExpectSays(RunTool("help nothing"), 2, {"unknown command nothing"});
}

TEST(ImgseqTool, ProgressBarOnATerminal)
{
    CTempDir dir;
    ASSERT_EQ(RunTool("sample " + dir.File("p001.bmp") + " --count 200 --width 8 --height 8").iExit, 0);
    // File 150 is frame 149. check runs into it while the bar is showing, whereas the conversion
    // of 140 frames ends before reaching it.
    WriteFileBytes(dir.File("p150.bmp"), Bytes{'n', 'o', 'p', 'e'});
    struct Case {
        const char* pszName;
        std::vector<std::string> args;
        bool fBar;
    } s_aCases[] = {
        {"check", {"check", dir.File("p001.bmp")}, true},
        {"convert", {"convert", dir.File("p001.bmp"), dir.File("c/c001.tga"), "--count", "140"}, true},
        {"convert --quiet", {"convert", dir.File("p001.bmp"), dir.File("q/q001.tga"), "--quiet", "--count", "10"}, false},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        ToolRun run = RunOnTerminal(c.args, 40);
        // No line the terminal shows is longer than 39 columns, so none wraps; the last bar drawn
        // shows the rate and the time left.
        bool fSawBar = false;
        size_t iLine = 0;
        // The loop runs one step past the last character, so text without a line end is examined
        // too. The size test comes first in the condition and keeps that step from indexing past
        // the text. A carriage return counts as a line end, since the bar is redrawn over itself.
        for (size_t i = 0; i <= run.output.size(); i++) {
            if (i < run.output.size() && run.output[i] != '\r' && run.output[i] != '\n')
                continue;
            std::string line = run.output.substr(iLine, i - iLine);
            iLine = i + 1;
            // The rate marks a line as a drawn bar; other lines may be of any length.
            if (line.find(" fps ") == std::string::npos)
                continue;
            fSawBar = true;
            EXPECT_LE(line.size(), 39u) << line;
            EXPECT_NE(line.find(" left"), std::string::npos) << line;
        }
        EXPECT_EQ(fSawBar, c.fBar) << run.output;
        // An error starts on a line of its own: the bar is taken off before it.
        size_t iError = run.output.find("imgseq: AVIERR_");
        // In this table check alone meets the bad file, so for the conversions there may be no
        // error to look at.
        if (iError != std::string::npos) {
            // Without this, an error at position 0 would make iError - 1 wrap round to a huge
            // index.
            ASSERT_GT(iError, 0u);
            EXPECT_TRUE(run.output[iError - 1] == '\r' || run.output[iError - 1] == '\n') << run.output;
        }
    }
    // At 80 columns the line has room for the bar itself. It must reach 200/200 although one frame
    // fails, so a failed frame counts as progress but not as decoded.
    ToolRun wide = RunOnTerminal({"check", dir.File("p001.bmp")}, 80);
    EXPECT_NE(wide.output.find("#] 200/200 "), std::string::npos) << wide.output;
    EXPECT_NE(wide.output.find("199 of 200 frames decoded, 1 failed"), std::string::npos) << wide.output;
}

// The commands and options are taken from the tool's own help rather than from a list here, so an
// option added to the help without a word in the manual page fails this test.
TEST(ImgseqTool, TheManualPageNamesEveryCommandAndOption)
{
    Bytes page = ReadFileBytes(IMGSEQ_MAN_PAGE);
    std::string man(page.begin(), page.end());
    // The manual's source writes each dash with a backslash before it, so --count must be looked
    // for with both of its dashes escaped.
    auto roff = [](std::string s) {  // dashes as the page writes them
        std::string out;
        for (char c : s)
            out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    ToolRun list = RunTool("help");
    // If the help has no "commands:" heading, find gives npos and substr throws, which fails the
    // test instead of passing over an empty list.
    std::istringstream lines(list.output.substr(list.output.find("commands:")));
    std::string line;
    int cCommands = 0;
    while (std::getline(lines, line)) {
        // Command lines are indented by two spaces; headings and blank lines are passed over.
        if (line.rfind("  ", 0) != 0)
            continue;
        // The name runs from column 2 to the next space: for a line that starts "  info " the
        // space is at 6, and 6 - 2 gives the four letters. The copy matters, as the inner loop
        // below reuses line.
        std::string command = line.substr(2, line.find(' ', 2) - 2);
        SCOPED_TRACE(command);
        cCommands++;
        // The space after the name keeps a longer command that begins with the same letters from
        // matching.
        EXPECT_NE(man.find(".SS " + roff(command) + " "), std::string::npos);
        ToolRun help = RunTool("help " + command);
        std::istringstream options(help.output.substr(help.output.find("options:")));
        while (std::getline(options, line)) {
            size_t i = line.find("--");
            // A line counts as an option when a dash follows the indent and a long name is on it;
            // continuation lines of a description are skipped.
            if (line.rfind("  -", 0) != 0 || i == std::string::npos)
                continue;
            // The long name ends at a space or comma. If neither follows, npos - i is larger than
            // what is left and substr stops at the end of the line.
            std::string option = line.substr(i, line.find_first_of(" ,", i) - i);
            EXPECT_NE(man.find(roff(option)), std::string::npos) << option;
        }
    }
    // Guards against a change in the help's layout that would leave the loop with nothing to
    // check. The four known commands are info, check, convert and sample.
    EXPECT_GE(cCommands, 4);
    ToolRun version = RunTool("--version");
    // The last character of the version output is its newline, dropped here; the page must hold
    // the rest between double quotes.
    EXPECT_NE(man.find("\"" + version.output.substr(0, version.output.size() - 1) + "\""), std::string::npos)
        << version.output;
}
