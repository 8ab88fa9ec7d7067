/*
 * Takes a sequence from the command line to an open reader and compares it with the files on disk.
 * OpenNamedSource drives it: it checks the rate, then calls Prepare, which settles the names and
 * the range, and then Open, which needs those names. Open counts the frames and records the files
 * that lie past a gap; Missing and LeftOut only work from what it recorded. File numbers and frame
 * numbers differ throughout: frame 0 is file number m_names.lFirst. Failures are reported where
 * they are found, so callers just pass the exit status on.
 */
#include "sequence_source.h"

#include "core/image_sequence.h"

#include "report.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Nine digits fit a 32-bit long, and ParseRange holds its numbers to the same length.
constexpr long kMaxNumber = 999999999;

// "N-M" with 0 <= N <= M.
bool ParseRange(const std::string& text, long* plFirst, long* plLast)
{
    // Only the first dash is the separator; a second one fails the digit test below, so "1-2-3" is
    // refused, and so are "-5" and "5-", which lack a side.
    size_t iDash = text.find('-');
    if (iDash == std::string::npos || iDash == 0 || iDash + 1 == text.size())
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (i != iDash && (text[i] < '0' || text[i] > '9'))
            return false;
    // At most nine digits a side, so that std::stol cannot overflow and throw.
    if (iDash > 9 || text.size() - iDash - 1 > 9)
        return false;
    *plFirst = std::stol(text.substr(0, iDash));
    *plLast = std::stol(text.substr(iDash + 1));
    // The outputs are already written when this fails, so the caller must not use them after
    // false.
    return *plFirst <= *plLast;
}

}  // namespace

const char kSequenceNameHelp[] =
    "a frame file of the sequence (shot0001.tga), or its pattern (shot%04d.tga, shot####.tga),\n"
    "then optionally the file numbers to read (1-100)";

void AddRangeOptions(CLI::App* pCommand, SourceOptions* pOptions)
{
    // The check admits no negative number, so -1 in the options can only mean that the option was
    // not given.
    pCommand->add_option("--first", pOptions->lFirst, "the first file number to read (as RANGE's first)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxNumber));
    pCommand->add_option("--last", pOptions->lLast, "the last file number to read (as RANGE's last)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxNumber));
}

const char kFrameRateForm[] = "N, N/D or N.F frames a second, above 0 and at most 1000, such as 30, 25, 24000/1001 or 29.97";

void AddRateOption(CLI::App* pCommand, SourceOptions* pOptions)
{
    pCommand->add_option("--rate", pOptions->rate,
                         "the frame rate instead of the one the handler gives (the user's FrameRate, or 30)")
        ->option_text("R");
}

std::string OpenReason(HRESULT hr, const std::string& path, const FrameNote& note)
{
    std::error_code ec;
    // The overload with an error code does not throw; a status that cannot be told matches neither
    // test below, and the handler's codes decide.
    std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(path), ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return "the file is missing";
    if (status.type() == std::filesystem::file_type::directory)
        return "it is a folder, not a frame file";
    // A note counts only when it is about frame 0 and holds a failure; it says more than hr, so it
    // goes before the tests of hr.
    if (note.lFrame == 0 && note.hr != S_OK)
        return NotedReason(note);
    if (hr == AVIERR_FILEREAD || hr == AVIERR_BADFORMAT)
        return "the file is not an image of a kind the handler reads";
    if (hr == AVIERR_BADPARAM)
        return "the name is too long or cannot be used as a frame file name";
    return ResultReason(hr);
}

std::string NotedReason(const FrameNote& note)
{
    // The reader's own words come first, then the code combined with the format's name, then the
    // code alone.
    if (note.szReason[0] != 0)
        return note.szReason;
    std::string format = note.szFormat;
    for (char& c : format)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // A file that could not be opened showed nothing of its content, so its format is left out of
    // the reason.
    if (format.empty() || note.hr == AVIERR_FILEOPEN)
        return ReadReason(note.hr);
    if (note.hr == AVIERR_BADFORMAT)
        return "a " + format + " file of a kind the handler does not read";
    if (note.hr == AVIERR_FILEREAD)
        return "a " + format + " file that cannot be read or ends before its image does";
    return "a " + format + " file: " + ResultReason(note.hr);
}

std::string FrameReadReason(const CSequenceReader& reader, long n, HRESULT hr)
{
    // The reader keeps one note, which may be about another frame or another failure; both the
    // frame and the code must match before its words are used.
    FrameNote note = reader.Note();
    return note.lFrame == n && note.hr == hr ? NotedReason(note) : ReadReason(hr);
}

int CSequenceSource::Prepare(const CLI::App* pCommand, const SourceOptions& options)
{
    std::string error;
    if (!ParseFrameNames(options.name, &m_names, &error))
        return Misuse(pCommand, options.name + ": " + error);
    // Both stay -1 where nothing was given, and a RANGE fills both; the tests below then treat the
    // two ways of giving a range alike.
    long lFirst = options.lFirst, lLast = options.lLast;
    if (!options.range.empty()) {
        if (lFirst >= 0 || lLast >= 0)
            return Misuse(pCommand, "give a RANGE or --first and --last, not both");
        if (!ParseRange(options.range, &lFirst, &lLast))
            return Misuse(pCommand, "a RANGE is two file numbers, the first not above the second, as in 1-100");
    }
    if (lFirst >= 0 && lLast >= 0 && lFirst > lLast)
        return Misuse(pCommand, "--first is above --last");
    if ((lFirst >= 0 || lLast >= 0) && m_names.cDigits == 0)
        return Misuse(pCommand, options.name + " carries no frame number, so it names one frame and no range");
    // From here on frame 0 is the range's first file, since Path(0) and LastNumber() count from
    // lFirst.
    if (lFirst >= 0)
        m_names.lFirst = lFirst;
    // Tested after the range is applied, so a pattern without any file fails here only when no
    // first number was given.
    if (m_names.lFirst < 0) {
        ReportFailure("no file of the pattern " + m_names.Pattern() + " exists");
        return kExitFailed;
    }
    if (lFirst > m_names.Limit() || lLast > m_names.Limit())
        return Misuse(pCommand, "the range passes the " + std::to_string(m_names.cDigits) + " digits of " +
                                    m_names.Pattern());
    m_lLast = lLast;
    return kExitOk;
}

int CSequenceSource::Open()
{
    std::string path = m_names.Path(0);
    HRESULT hr = m_reader.Open(path);
    if (hr != S_OK) {
        // The handler's note has the first frame's own code, where Load folds them all into one.
        FrameNote note = m_reader.Note();
        ReportError(note.lFrame == 0 && note.hr != S_OK ? note.hr : hr, OpenReason(hr, path, note), -1, path);
        return kExitFailed;
    }
    m_cFrames = m_reader.Length();
    // Both ends count: first 10 and last 14 allow at most 14 - 10 + 1 = 5 frames, or fewer when
    // the reader found fewer.
    if (m_lLast >= 0)
        m_cFrames = std::min(m_cFrames, m_lLast - m_names.lFirst + 1);
    m_existing = m_names.ExistingNumbers();
    long lEnd = LastNumber();
    // With files 1 to 50 and 52, the reader gives 50 frames and lEnd is 50, so 52 is put past the
    // end and 51 becomes the first missing number.
    for (long l : m_existing)
        if (l > lEnd && (m_lLast < 0 || l <= m_lLast))
            m_pastEnd.push_back(l);
    // A range that asks for more than the files hold misses numbers as well.
    if (!m_pastEnd.empty() || (m_lLast >= 0 && lEnd < m_lLast))
        m_lFirstMissing = lEnd + 1;
    return kExitOk;
}

NumberRuns CSequenceSource::Missing() const
{
    NumberRuns missing;
    // Taking back() as the highest number, and the single pass below, need m_existing in ascending
    // order. With no files and no last number, -1 leaves nothing to report.
    long lTo = m_lLast >= 0 ? m_lLast : m_existing.empty() ? -1 : m_existing.back();
    long lNext = m_names.lFirst;  // the lowest number not yet seen
    for (long l : m_existing) {
        if (l < lNext)
            continue;
        if (l > lTo)
            break;
        // From first number 1 with files 1, 2 and 5, lNext is 3 when 5 comes, which gives the run
        // 3-4.
        if (l > lNext)
            missing.push_back({lNext, l - 1});
        lNext = l + 1;
    }
    // Covers the tail of a range that no file reaches: with files up to 5 and a last number of 8,
    // this adds 6-8.
    if (m_names.cDigits != 0 && lNext <= lTo)
        missing.push_back({lNext, lTo});
    return missing;
}

std::string CSequenceSource::LeftOut() const
{
    // A range that merely ends beyond the last file sets FirstMissing() but leaves no file out, so
    // the text is empty then too.
    if (m_pastEnd.empty())
        return "";
    long c = long(m_pastEnd.size());
    return "number " + std::to_string(m_lFirstMissing) + " is missing, so " + Count(c, "file") + " of " +
           m_names.Pattern() + " past it (" + NumberRanges(m_pastEnd, 4) + ") " + (c == 1 ? "is" : "are") +
           " left out";
}

// Opens the sequence that NAME [RANGE] names; the exit status.
int OpenNamedSource(const CLI::App* pCommand, const std::vector<std::string>& args, SourceOptions* pOptions,
                    CSequenceSource* pSource)
{
    pOptions->name = args.empty() ? "" : args[0];
    pOptions->range = args.size() > 1 ? args[1] : "";
    DWORD dwRate = 0, dwScale = 0;
    // The rate is checked before any file is looked for, so a mistyped one ends the command as a
    // misuse.
    if (!pOptions->rate.empty() && !ParseFrameRate(pOptions->rate.c_str(), &dwRate, &dwScale))
        return Misuse(pCommand, "--rate " + pOptions->rate + ": not a frame rate; it takes " + kFrameRateForm);
    int iExit = pSource->Prepare(pCommand, *pOptions);
    if (iExit == kExitOk)
        iExit = pSource->Open();
    if (iExit != kExitOk)
        return iExit;
    DWORD dwUserRate, dwUserScale;
    // --rate takes the place of the user's setting, which is then not even read. Otherwise the
    // setting is read only to warn when it is no rate; its numbers are not used here.
    if (!pOptions->rate.empty())
        pSource->Reader().SetRate(dwRate, dwScale);
    else if (!ReadFrameRate(&dwUserRate, &dwUserScale))
        ReportWarning(std::string("the FrameRate setting is not a frame rate (") + kFrameRateForm +
                      "), so the sequence runs at 30 frames a second; imgseq rate shows and sets it");
    return kExitOk;
}
