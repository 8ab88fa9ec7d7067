// The sequence a command reads: named on the command line by a frame file or a pattern, with an
// optional range of file numbers, opened through the handler, and set against the files of its
// pattern that exist, so that a gap is never silent.
#pragma once

#include "command_line.h"
#include "frame_names.h"
#include "host.h"

#include <string>
#include <vector>

// The options every reading command takes: NAME [RANGE], --first N, --last N.
struct SourceOptions {
    std::string name;
    std::string range;  // "N-M", or empty
    long lFirst = -1;   // the first file number to read; -1: the name's own or the lowest
    long lLast = -1;    // the last; -1: to the end of the sequence
    std::string rate;   // --rate: the frame rate to describe the sequence with; empty: the handler's
};

// The help of NAME [RANGE].
extern const char kSequenceNameHelp[];

// Adds --first and --last (by file number) to a command.
void AddRangeOptions(CLI::App* pCommand, SourceOptions* pOptions);
// Adds --rate, for commands that show or store the sequence's frame rate.
void AddRateOption(CLI::App* pCommand, SourceOptions* pOptions);
// What FrameRate must look like, for messages.
extern const char kFrameRateForm[];

class CSequenceSource {
public:
    // Works out the names and the range; a misuse (exit 2) or a failure (exit 1) is reported.
    int Prepare(const CLI::App* pCommand, const SourceOptions& options);
    // Opens the sequence; its failure is reported with its real cause.
    int Open();

    const FrameNames& Names() const { return m_names; }
    CSequenceReader& Reader() { return m_reader; }
    // The frames the command works on: the sequence the handler sees, cut to the range.
    long Frames() const { return m_cFrames; }
    long LastNumber() const { return m_names.lFirst + m_cFrames - 1; }
    // The files of the pattern that exist, all of them.
    const std::vector<long>& Existing() const { return m_existing; }
    // Files of the pattern (within the range, when one is given) that the sequence does not reach
    // because a number is missing before them; FirstMissing() is that number, -1 when none is.
    const std::vector<long>& PastEnd() const { return m_pastEnd; }
    long FirstMissing() const { return m_lFirstMissing; }
    // The numbers missing between the first and the last existing file (within the range).
    NumberRuns Missing() const;
    // "number 51 is missing, so 1 file of shot%04d.tga past it (52) is left out", or empty when
    // there is no gap.
    std::string LeftOut() const;

private:
    FrameNames m_names;
    long m_lLast = -1;
    CSequenceReader m_reader;
    long m_cFrames = 0;
    std::vector<long> m_existing;
    std::vector<long> m_pastEnd;
    long m_lFirstMissing = -1;
};

// Why a frame file could not be opened as the start of a sequence: what the file system tells
// (missing, a folder), else the handler's note on the first frame.
std::string OpenReason(HRESULT hr, const std::string& path, const FrameNote& note);
// The reason in a handler's note: the reader's own words, or its code said of its format.
std::string NotedReason(const FrameNote& note);
// Why frame n failed with hr: the handler's note when it is on that failure, else the code's reason.
std::string FrameReadReason(const CSequenceReader& reader, long n, HRESULT hr);

// Opens the sequence that NAME [RANGE] (args) and the range options name; the exit status.
int OpenNamedSource(const CLI::App* pCommand, const std::vector<std::string>& args, SourceOptions* pOptions,
                    CSequenceSource* pSource);
