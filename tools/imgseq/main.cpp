// imgseq: looks at, checks and converts numbered image sequences through the handler, driving it
// as an AVIFile host does. Exit status: 0 success, 1 failure, 2 misuse.
#include "dib.h"
#include "frame_names.h"
#include "host.h"
#include "platform_commands.h"
#include "progress.h"
#include "report.h"
#include "sequence_source.h"
#include "write_sequence.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef IMGSEQ_VERSION
// Has to be a string literal, quotes included, because RunCommandLine joins it to "imgseq " by
// literal concatenation.
#define IMGSEQ_VERSION "unknown"
#endif

namespace {

using Json = nlohmann::ordered_json;

// JSON text that is valid UTF-8 whatever bytes the names hold: bytes that are not are replaced.
void PrintJson(const Json& json)
{
    printf("%s\n", json.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// Each run becomes a two-number array, so runs 1-50 and 52-100 give [[1,50],[52,100]].
Json RunsJson(const NumberRuns& runs)
{
    // Made an array explicitly, so that no runs print as [] and not as null.
    Json array = Json::array();
    for (const auto& run : runs)
        array.push_back({run.first, run.second});
    return array;
}

// ---- Frames ----

struct FrameLine {
    long lFrame;
    std::string file;
    HRESULT hr;
    // This and cbBits are filled only when both reads succeed; for a failed frame they stay zero
    // and must not be shown as its format.
    FrameFormat format;
    size_t cbBits;
    // Stays empty when the handler's note is about another frame or there is none.
    std::string fileFormat;  // the table's name of the reader that took the file, from the handler's note
    std::string reason;      // why it failed
};

// The buffers are the caller's, kept from frame to frame: a new frame-sized block for every frame
// would cost fresh pages each time (on Windows, each one a fault the kernel clears).
FrameLine InspectFrame(CSequenceReader* pReader, const FrameNames& names, long n, ByteVector* pFormat,
                       ByteVector* pBits)
{
    FrameLine line = {n, names.Path(n), S_OK, {}, 0, "", ""};
    // The pixels are asked for only once the format has been read, so hr is the code of the first
    // step that failed.
    line.hr = pReader->ReadFormat(LONG(n), pFormat);
    if (line.hr == S_OK)
        line.hr = pReader->ReadBits(LONG(n), pBits);
    if (line.hr == S_OK) {
        line.format = DescribeFormat(*pFormat);
        line.cbBits = pBits->size();
    }
    // The note is read straight after the reads, before another frame can replace it. Comparing
    // lFrame keeps a note on a different frame, or the -1 of no note, from naming the wrong
    // reader.
    FrameNote note = pReader->Note();
    if (note.lFrame == n)
        line.fileFormat = note.szFormat;
    if (line.hr != S_OK)
        line.reason = FrameReadReason(*pReader, n, line.hr);
    return line;
}

// A failed frame carries "error" and "reason" in place of the size keys, so a consumer tests for
// "error" before it looks for "width". RunInfo's frame list and RunCheck's failure list share this
// shape.
Json FrameJson(const FrameLine& l)
{
    Json j = {{"frame", l.lFrame}, {"file", l.file}, {"format", l.fileFormat}};
    if (l.hr != S_OK) {
        j["error"] = ResultName(l.hr);
        j["reason"] = l.reason;
    } else {
        j["width"] = l.format.lWidth;
        j["height"] = l.format.lHeight;
        j["bitCount"] = l.format.cBits;
        j["colours"] = l.format.cColors;
        j["bytes"] = l.cbBits;
    }
    return j;
}

// ---- info ----

struct InfoOptions {
    const CLI::App* pCommand = nullptr;
    std::vector<std::string> args;  // FRAMEFILE [RANGE]
    SourceOptions source;
    bool fFrames = false;
    bool fJson = false;
};

// Frames times scale over rate: 300 frames at 30000/1001 last 10.01 seconds. The count is made a
// double first, so the product is not cut to an integer width, and a rate of 0 gives 0 instead of
// a division by zero.
double DurationSeconds(const AVIFILEINFOW& fi, long cFrames)
{
    return fi.dwRate != 0 ? double(cFrames) * fi.dwScale / fi.dwRate : 0.0;
}

// "1-50, 52-100; missing 51"
std::string FilesText(CSequenceSource& source)
{
    // Numbers missing between the files are added only when there are some; a sequence without
    // gaps shows just its runs.
    NumberRuns missing = source.Missing();
    std::string text = RunsText(ToRuns(source.Existing()));
    return missing.empty() ? text : text + "; missing " + RunsText(missing);
}

// f is the format of frame 0 and stands for the whole sequence; frames that differ show up only in
// lines, which is empty unless --frames was given.
void PrintInfoText(CSequenceSource& source, const std::string& name, const FrameFormat& f,
                   const std::vector<FrameLine>& lines)
{
    const FrameNames& names = source.Names();
    const AVIFILEINFOW& fi = source.Reader().FileInfo();
    printf("sequence      %s\n", name.c_str());
    printf("pattern       %s\n", names.Pattern().c_str());
    printf("first number  %ld\n", names.lFirst);
    printf("last number   %ld\n", source.LastNumber());
    printf("frames        %ld\n", source.Frames());
    // The casts make the arguments fit %lu whatever integer type DWORD is in the build.
    printf("rate          %lu/%lu frames per second\n", (unsigned long)fi.dwRate, (unsigned long)fi.dwScale);
    printf("duration      %.3f seconds\n", DurationSeconds(fi, source.Frames()));
    printf("frame size    %ld x %ld\n", long(f.lWidth), long(f.lHeight));
    printf("bit depth     %d\n", f.cBits);
    printf("colours       %lu\n", (unsigned long)f.cColors);
    printf("buffer size   %lu bytes\n", (unsigned long)fi.dwSuggestedBufferSize);
    // A name without a number has no run of files to list.
    if (names.cDigits != 0)
        printf("files         %s\n", FilesText(source).c_str());
    for (const FrameLine& l : lines) {
        if (l.hr != S_OK)
            printf("frame %-6ld %s  %s: %s\n", l.lFrame, l.file.c_str(), ResultName(l.hr).c_str(), l.reason.c_str());
        else
            printf("frame %-6ld %s  %s, %s, %lu colours, %lu bytes\n", l.lFrame, l.file.c_str(), l.fileFormat.c_str(),
                   l.format.Text().c_str(), (unsigned long)l.format.cColors, (unsigned long)l.cbBits);
    }
}

void PrintInfoJson(CSequenceSource& source, const std::string& name, const FrameFormat& f,
                   const std::vector<FrameLine>& lines, bool fFrames)
{
    const FrameNames& names = source.Names();
    const AVIFILEINFOW& fi = source.Reader().FileInfo();
    Json j = {{"sequence", name},
              {"pattern", names.Pattern()},
              {"first", names.lFirst},
              {"last", source.LastNumber()},
              {"frameCount", source.Frames()},
              {"rate", fi.dwRate},
              {"scale", fi.dwScale},
              {"durationSeconds", DurationSeconds(fi, source.Frames())},
              {"width", f.lWidth},
              {"height", f.lHeight},
              {"bitCount", f.cBits},
              {"colours", f.cColors},
              {"suggestedBufferSize", fi.dwSuggestedBufferSize},
              {"files", RunsJson(ToRuns(source.Existing()))},
              {"missing", RunsJson(source.Missing())}};
    // The key depends on the option and not on lines being filled, so its presence tells a
    // consumer whether frames were asked for.
    if (fFrames) {
        Json frames = Json::array();
        for (const FrameLine& l : lines)
            frames.push_back(FrameJson(l));
        j["frames"] = frames;
    }
    PrintJson(j);
}

// Splits NAME [RANGE] into the source's options.
int RunInfo(InfoOptions& options)
{
    CSequenceSource source;
    int iExit = OpenNamedSource(options.pCommand, options.args, &options.source, &source);
    if (iExit != kExitOk)
        return iExit;
    const FrameNames& names = source.Names();
    ByteVector format;
    // Frame 0 supplies the size and depth for the summary. If it cannot be read there is nothing
    // to describe, so the command ends here, even with --frames, before anything is printed to
    // standard output.
    HRESULT hr = source.Reader().ReadFormat(0, &format);
    if (hr != S_OK) {
        ReportError(hr, FrameReadReason(source.Reader(), 0, hr), 0, names.Path(0));
        return kExitFailed;
    }
    std::vector<FrameLine> lines;
    bool fFailed = false;
    ByteVector frameFormat, bits;
    // Without --frames the loop ends at once and no pixels are decoded. With it, a frame that
    // fails is kept as a line and the loop goes on; the failure only turns the exit status to 1
    // after everything is printed.
    for (long n = 0; options.fFrames && n < source.Frames(); n++) {
        lines.push_back(InspectFrame(&source.Reader(), names, n, &frameFormat, &bits));
        fFailed = fFailed || lines.back().hr != S_OK;
    }
    if (options.fJson)
        PrintInfoJson(source, options.source.name, DescribeFormat(format), lines, options.fFrames);
    else
        PrintInfoText(source, options.source.name, DescribeFormat(format), lines);
    return fFailed ? kExitFailed : kExitOk;
}

// ---- check ----

struct CheckOptions {
    const CLI::App* pCommand = nullptr;
    std::vector<std::string> args;  // FRAMEFILE [RANGE]
    SourceOptions source;
    bool fStrict = false;
    bool fJson = false;
    bool fQuiet = false;
};

// A frame whose size or depth is not its predecessor's.
struct FormatChange {
    long lFrame;
    std::string file;
    FrameFormat before;
    FrameFormat after;
};

// Decodes every frame, carrying on past failures, and gathers failed frames and format changes. As
// text, a failure is reported when it happens and changes follow after the loop; as JSON,
// everything goes into one object at the end. Both forms return the same exit status.
int RunCheck(CheckOptions& options)
{
    CSequenceSource source;
    int iExit = OpenNamedSource(options.pCommand, options.args, &options.source, &source);
    if (iExit != kExitOk)
        return iExit;
    const FrameNames& names = source.Names();
    long cFrames = source.Frames();
    std::vector<FrameLine> failed;
    std::vector<FormatChange> changes;
    bool fHavePrevious = false;
    // Means something only once fHavePrevious is set, that is after the first frame that decodes.
    FrameFormat previous;
    {
        // The block around the loop ends the bar's life before any summary: its destructor moves
        // to a new line, and without that the messages below would run on from the bar. With
        // --json or --quiet no bar is drawn.
        CProgress progress(!options.fQuiet && !options.fJson, cFrames, "check");
        ByteVector format, bits;
        for (long n = 0; n < cFrames; n++) {
            FrameLine line = InspectFrame(&source.Reader(), names, n, &format, &bits);
            if (line.hr != S_OK) {
                if (!options.fJson)
                    ReportError(line.hr, line.reason, n, line.file);
                failed.push_back(line);
            } else {
                // The comparison is with the last frame that decoded, not simply with n - 1. If
                // frame 5 is 64 x 48, frame 6 fails and frame 7 is 32 x 24, the change is recorded
                // at frame 7, from frame 5's format.
                if (fHavePrevious && (!line.format.SameShape(previous) || line.format.cBits != previous.cBits))
                    changes.push_back({n, line.file, previous, line.format});
                // Moves on with every decoded frame, so a switch to a new size is recorded once
                // and not again for each later frame that keeps it.
                previous = line.format;
                fHavePrevious = true;
            }
            progress.Show(n + 1);
        }
    }
    // Decided once for both output forms. FirstMissing is negative when no number is missing, and
    // 0 is a valid file number, hence the test for >= 0. Format changes count only with --strict.
    bool fFailed = !failed.empty() || source.FirstMissing() >= 0 || (options.fStrict && !changes.empty());
    if (options.fJson) {
        // "decoded" is the total less the failures: 100 frames with 2 failed give 98.
        Json j = {{"sequence", options.source.name}, {"pattern", names.Pattern()}, {"first", names.lFirst},
                  {"last", source.LastNumber()},     {"frameCount", cFrames},       {"decoded", cFrames - long(failed.size())}};
        Json failures = Json::array(), changed = Json::array();
        for (const FrameLine& l : failed)
            failures.push_back(FrameJson(l));
        for (const FormatChange& c : changes)
            changed.push_back({{"frame", c.lFrame}, {"file", c.file}, {"from", c.before.Text()}, {"to", c.after.Text()}});
        j["failed"] = failures;
        j["changes"] = changed;
        // Null when nothing is missing; a number here could be taken for a real file number.
        j["firstMissing"] = source.FirstMissing() >= 0 ? Json(source.FirstMissing()) : Json();
        j["filesPastGap"] = RunsJson(ToRuns(source.PastEnd()));
        j["ok"] = !fFailed;
        PrintJson(j);
        return fFailed ? kExitFailed : kExitOk;
    }
    // Held back until the bar is gone. The wording is the same either way; --strict only raises
    // the message from a warning to a failure, to agree with fFailed above.
    for (const FormatChange& c : changes) {
        std::string message = "frame " + std::to_string(c.lFrame) + " (file " + c.file + ") is " + c.after.Text() +
                              " after " + c.before.Text();
        if (options.fStrict)
            ReportFailure(message);
        else
            ReportWarning(message);
    }
    // With no files past the gap, the range asked for runs beyond the last file; otherwise LeftOut
    // gives the message about the files after the gap.
    if (source.FirstMissing() >= 0)
        ReportFailure(source.PastEnd().empty() ? "number " + std::to_string(source.FirstMissing()) +
                                                     " is missing: the files end before the range does"
                                               : source.LeftOut());
    std::string decoded = std::to_string(cFrames - long(failed.size())) + " of " + Count(cFrames, "frame") + " decoded";
    if (!failed.empty())
        decoded += ", " + std::to_string(failed.size()) + " failed";
    printf("%s\n", decoded.c_str());
    return fFailed ? kExitFailed : kExitOk;
}

// ---- convert ----

struct ConvertOptions {
    const CLI::App* pCommand = nullptr;
    std::vector<std::string> args;  // SRC [RANGE] DST
    SourceOptions source;
    // An index into the sequence and not a file number: with files numbered from 5, --start 2
    // begins at file 7.
    long lStart = 0;
    long cFrames = -1;  // -1: every frame from the start on
    bool fForce = false;
    bool fQuiet = false;
};

// The destination is worked out between Prepare and Open because it needs only the source's names.
// A DST that cannot be used therefore ends the command before the sequence is opened.
int RunConvert(ConvertOptions& options)
{
    const std::vector<std::string>& args = options.args;
    options.source.name = args.front();
    // The command line lets through two or three arguments, so a middle one can only be RANGE, and
    // front and back are SRC and DST in both cases.
    options.source.range = args.size() == 3 ? args[1] : "";
    const std::string& dstName = args.back();
    CSequenceSource source;
    int iExit = source.Prepare(options.pCommand, options.source);
    if (iExit != kExitOk)
        return iExit;
    FrameNames dst;
    // Passes the number of the first file copied, which a DST pattern takes over: a source
    // starting at 1 with --start 10 gives 11.
    if (!DestinationNames(options.pCommand, dstName, source.Names().lFirst + options.lStart, &dst, &iExit))
        return iExit;
    long lStart = options.lStart, cFrames = options.cFrames;
    // Only an explicit --count above 1 is refused. The default of -1 passes and becomes one frame
    // further down.
    if (dst.cDigits == 0 && cFrames > 1)
        return Misuse(options.pCommand, dstName + " carries no frame number, so it takes one frame");
    if ((iExit = source.Open()) != kExitOk)
        return iExit;
    const FrameNames& src = source.Names();
    // Zero or negative when --start lies at or past the end, which the next test catches whether
    // or not --count was given.
    long cAvailable = source.Frames() - lStart;
    // For 100 frames with --start 90 --count 20, only 10 are left, and the message names frames 90
    // to 109. With no count given, the message names just the start frame.
    if (cAvailable <= 0 || (cFrames > 0 && cFrames > cAvailable)) {
        ReportFailure("the sequence of " + options.source.name + " holds " + Count(source.Frames(), "frame") +
                      "; frames " + std::to_string(lStart) + " to " +
                      std::to_string(lStart + (cFrames > 0 ? cFrames : 1) - 1) + " were asked for");
        return kExitFailed;
    }
    // From here on cFrames is a real count of at least 1, which the loop, the callback and the
    // summary rely on.
    if (cFrames < 0)
        cFrames = dst.cDigits == 0 ? 1 : cAvailable;
    // Frames past the end of what is converted are left out on purpose; files past a gap are not.
    if (lStart + cFrames == source.Frames() && !source.LeftOut().empty())
        ReportWarning(source.LeftOut());

    SequenceWrite write;
    write.dst = dst;
    write.cFrames = cFrames;
    // The new sequence takes over the source's stream description, so it keeps the source's rate.
    write.info = source.Reader().StreamInfo();
    // Entry n is the file that new frame n comes from; the offset by lStart has to match the one
    // in the callback below.
    for (long n = 0; n < cFrames; n++)
        write.sources.push_back(src.Path(lStart + n));
    write.fForce = options.fForce;
    write.fQuiet = options.fQuiet;
    write.label = "convert";
    CSequenceReader& reader = source.Reader();
    // n counts the new frames from 0 and lStart turns it into a source frame. A read failure is
    // reported here, where the source file is known, and false tells WriteSequence that it has no
    // frame.
    iExit = WriteSequence(write, [&](long n, ByteVector* pFormat, ByteVector* pBits) {
        long lFrame = lStart + n;
        HRESULT hr = reader.ReadFormat(LONG(lFrame), pFormat);
        if (hr == S_OK)
            hr = reader.ReadBits(LONG(lFrame), pBits);
        if (hr != S_OK)
            ReportError(hr, FrameReadReason(reader, lFrame, hr), lFrame, src.Path(lFrame));
        return hr == S_OK;
    });
    if (iExit == kExitOk && !options.fQuiet)
        printf("converted %s of %s into %s\n", Count(cFrames, "frame").c_str(), src.Pattern().c_str(),
               dst.Pattern().c_str());
    return iExit;
}

// ---- sample ----

// A 24-bit picture: a colour ramp with a bright bar that moves one step each frame.
ByteVector SampleFrame(LONG lWidth, LONG lHeight, long n, long cFrames)
{
    // DIB rows are padded to a multiple of 4 bytes: 64 pixels need 192 bytes and no padding, while
    // 5 pixels need 15 and take 16.
    DWORD cbRow = (DWORD(lWidth) * 3 + 3) & ~3u;
    ByteVector bits(size_t(cbRow) * size_t(lHeight), 0);
    // The left edge moves in equal shares of the width: at 64 pixels and 12 frames, frame 3 starts
    // at 16 and frame 11 at 58. As n stays below cFrames, the bar starts inside the picture in
    // every frame.
    LONG xBar = LONG(n * lWidth / (cFrames > 0 ? cFrames : 1));
    for (LONG y = 0; y < lHeight; y++) {
        // RunSample gives a positive height, so row 0 is the bottom of the picture and blue grows
        // upwards.
        BYTE* pb = &bits[size_t(y) * cbRow];
        for (LONG x = 0; x < lWidth; x++) {
            // The bar is an eighth of the width plus one pixel, 9 of 64; the extra pixel keeps it
            // visible in pictures narrower than 8. At the right edge the loop over x cuts it off.
            bool fBar = x >= xBar && x < xBar + lWidth / 8 + 1;
            pb[3 * x + 0] = BYTE(fBar ? 255 : 255 * y / lHeight);       // blue
            pb[3 * x + 1] = BYTE(fBar ? 255 : 255 * x / lWidth);        // green
            // Counts from n + 1, so over 12 frames red climbs from 21 to exactly 255 in the last.
            // The division needs cFrames to be at least 1, which the range of --count ensures.
            pb[3 * x + 2] = BYTE(fBar ? 255 : 255 * (n + 1) / cFrames);  // red
        }
    }
    return bits;
}

struct SampleOptions {
    const CLI::App* pCommand = nullptr;
    std::string dst;
    long cFrames = 12;
    long lWidth = 64;
    long lHeight = 48;
    bool fForce = false;
};

int RunSample(const SampleOptions& options)
{
    long cFrames = options.cFrames, lWidth = options.lWidth, lHeight = options.lHeight;
    SequenceWrite write;
    int iExit = kExitOk;
    // The 1 stands where convert passes the number of its first copied frame: a DST pattern has no
    // source to take numbers from.
    if (!DestinationNames(options.pCommand, options.dst, 1, &write.dst, &iExit))
        return iExit;
    // The default count is 12, so a DST without a number is cut to one frame here; convert, in
    // contrast, refuses an explicit count above 1.
    if (write.dst.cDigits == 0 && cFrames > 1)
        cFrames = 1;

    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = LONG(lWidth);
    bi.biHeight = LONG(lHeight);
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    // Has to use the same row padding as SampleFrame, or the header would disagree with the
    // buffer: 64 x 48 gives 192 * 48 = 9216 bytes.
    bi.biSizeImage = ((DWORD(lWidth) * 3 + 3) & ~3u) * DWORD(lHeight);
    ByteVector format(sizeof bi);
    memcpy(format.data(), &bi, sizeof bi);

    write.cFrames = cFrames;
    write.info.fccType = streamtypeVIDEO;
    // The rate is dwRate / dwScale, here 30 frames per second.
    write.info.dwScale = 1;
    write.info.dwRate = 30;
    write.fForce = options.fForce;
    write.fQuiet = true;
    // Each frame gets the same format and a freshly drawn picture. cFrames is the count after the
    // cut to one frame, so the colours and the bar fit what is really written.
    iExit = WriteSequence(write, [&](long n, ByteVector* pFormat, ByteVector* pBits) {
        *pFormat = format;
        *pBits = SampleFrame(LONG(lWidth), LONG(lHeight), n, cFrames);
        return true;
    });
    if (iExit == kExitOk)
        printf("wrote %s of %ld x %ld as %s\n", Count(cFrames, "frame").c_str(), lWidth, lHeight,
               write.dst.Pattern().c_str());
    return iExit;
}

// The largest frame number or count an option takes.
constexpr long kMaxFrames = 0x7FFFFFFF;

void AddCommands(CCommandLine* pCommandLine)
{
    // The option structs are static because the parser fills them, and the callbacks read them,
    // only when Run is called, after this function has returned. Being static also lets the
    // callbacks use them without a capture.
    static InfoOptions s_info;
    CLI::App* pInfo = pCommandLine->Add(
        "info", "describe the sequence a frame file belongs to",
        "Opens the sequence that FRAMEFILE belongs to and shows its name pattern, first and last numbers,\n"
        "frame count, rate, duration, frame size, bit depth, colour entries, suggested buffer size, and\n"
        "the numbers of the pattern's files that exist and are missing.",
        [] { return RunInfo(s_info); });
    // Can be set only now, since Add returns the command; RunInfo needs it to report misuse
    // against the right command.
    s_info.pCommand = pInfo;
    // One option takes both words, so args holds the name and perhaps the range, in the order
    // typed.
    pInfo->add_option("FRAMEFILE [RANGE]", s_info.args, kSequenceNameHelp)->required()->expected(1, 2);
    AddRangeOptions(pInfo, &s_info.source);
    AddRateOption(pInfo, &s_info.source);
    pInfo->add_flag("--frames", s_info.fFrames, "also one line per frame, with that frame's own format");
    pInfo->add_flag("--json", s_info.fJson, "the same as one JSON object");

    static CheckOptions s_check;
    CLI::App* pCheck = pCommandLine->Add(
        "check", "decode every frame and report those that fail",
        "Decodes every frame of the sequence (format and pixels) and reports how many decoded and which\n"
        "did not, with their result codes, and where the frame size or depth changes. Exit status 1 when\n"
        "a frame failed, or a number is missing before other files of the pattern (or within RANGE).",
        [] { return RunCheck(s_check); });
    s_check.pCommand = pCheck;
    pCheck->add_option("FRAMEFILE [RANGE]", s_check.args, kSequenceNameHelp)->required()->expected(1, 2);
    AddRangeOptions(pCheck, &s_check.source);
    pCheck->add_flag("--strict", s_check.fStrict, "a change of frame size or depth fails too");
    pCheck->add_flag("--json", s_check.fJson, "the result as one JSON object");
    pCheck->add_flag("--quiet", s_check.fQuiet, "no progress bar");

    static ConvertOptions s_convert;
    CLI::App* pConvert = pCommandLine->Add(
        "convert", "copy the frames of a sequence into a new one",
        "Copies the frames of the sequence SRC belongs to into the new sequence DST names, encoded in\n"
        "the format of DST's extension (" + WrittenExtensions() + "). A DST frame file numbers the new\n"
        "frames from its own number on (one without a number takes one frame); a DST pattern gives\n"
        "each frame the number it had. Files that exist are not written over without --force.",
        [] { return RunConvert(s_convert); });
    s_convert.pCommand = pConvert;
    // RunConvert takes the arguments apart by position and relies on there being two or three.
    pConvert->add_option("SRC [RANGE] DST", s_convert.args,
                         "the sequence to copy, as for info, and the first frame file or the pattern of the\n"
                         "new one")
        ->required()
        ->expected(2, 3);
    AddRangeOptions(pConvert, &s_convert.source);
    pConvert->add_option("--start", s_convert.lStart,
                         "the first frame to copy, as an index into the sequence from 0 (not a file number)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxFrames));
    // The range starts at 1, so -1 can come only from the default and surely means that no count
    // was given.
    pConvert->add_option("--count", s_convert.cFrames, "how many frames to copy (default: all from the start on)")
        ->option_text("N")
        ->check(CLI::Range(1L, kMaxFrames));
    AddForceOption(pConvert, &s_convert.fForce);
    pConvert->add_flag("--quiet", s_convert.fQuiet, "no progress bar and no summary");

    static SampleOptions s_sample;
    CLI::App* pSample = pCommandLine->Add(
        "sample", "write a small moving test picture as a sequence",
        "Writes a small 24-bit test picture that moves from frame to frame as the new sequence DST\n"
        "names, through the handler's writers (default 12 frames of 64 x 48).",
        [] { return RunSample(s_sample); });
    s_sample.pCommand = pSample;
    pSample->add_option("DST", s_sample.dst, "the first frame file, or the pattern, of the new sequence")->required();
    // All three share one range. Its limit of 4096 also keeps the sizes within 32 bits: the
    // largest picture takes 12288 * 4096 bytes, about 50 million.
    const struct {
        const char* pszName;
        long* pl;
        const char* pszHelp;
    } s_aNumbers[] = {
        {"--count", &s_sample.cFrames, "how many frames (1 to 4096)"},
        {"--width", &s_sample.lWidth, "the width in pixels (1 to 4096)"},
        {"--height", &s_sample.lHeight, "the height in pixels (1 to 4096)"},
    };
    // The option is bound to the s_sample field that pl points to and not to the table entry, so
    // the table need not outlive this function.
    for (const auto& number : s_aNumbers)
        pSample->add_option(number.pszName, *number.pl, number.pszHelp)->option_text("N")->check(CLI::Range(1L, 4096L));
    AddForceOption(pSample, &s_sample.fForce);
}

}  // namespace

int RunCommandLine(int argc, char** argv)
{
    CCommandLine commandLine(
        "Reads and writes a numbered run of image files (clip0001.bmp, clip0002.bmp, ...) as one video\n"
        "stream, through the image sequence handler.",
        "imgseq " IMGSEQ_VERSION);
    // Both sets of commands have to be added before Run, which parses the arguments against them
    // and gives the exit status.
    AddCommands(&commandLine);
    AddPlatformCommands(&commandLine);
    return commandLine.Run(argc, argv);
}
