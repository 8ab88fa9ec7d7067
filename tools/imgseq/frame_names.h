// The frame file names of a sequence. A sequence is named by one of its frame files (the decimal
// digits that end the file name, before its extension, number the frames, as the handler reads
// them), by a printf pattern (shot%04d.tga) or by a hash pattern (shot####.tga), where the width
// of the field is the count of digits of every file's number.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct FrameNames {
    std::string prefix;  // the path before the number (the whole path when there is none)
    std::string suffix;  // what follows the number, the extension with its dot
    int cDigits = 0;     // 0: the name carries no frame number, so the sequence is one frame
    long lFirst = 0;     // the number of frame 0
    bool fPattern = false;  // named by a pattern rather than by a file

    // The file that holds frame n (number lFirst + n), and the file of a number.
    std::string Path(long n) const { return File(lFirst + n); }
    std::string File(long lNumber) const;
    // The pattern as people and ffmpeg write it: shot%04d.tga (every other percent sign doubled).
    std::string Pattern() const;
    // The largest file number the digits hold.
    long Limit() const;
    // The numbers of the files of this pattern that exist, in increasing order.
    std::vector<long> ExistingNumbers() const;
};

// A name given on the command line: a frame file, or a pattern whose first number is the lowest
// of the existing files (lFirst stays -1 when none exists). False, with the reason, for a pattern
// the handler cannot follow.
bool ParseFrameNames(const std::string& name, FrameNames* pNames, std::string* pError);

// Runs of numbers, first and last of each, in increasing order.
typedef std::vector<std::pair<long, long>> NumberRuns;
NumberRuns ToRuns(const std::vector<long>& numbers);
// As people write them: "1-50, 52-100". At most cMax runs, then ", ... (N more)".
std::string RunsText(const NumberRuns& runs, size_t cMax = 8);
inline std::string NumberRanges(const std::vector<long>& numbers, size_t cMax = 8) { return RunsText(ToRuns(numbers), cMax); }

// Host-specific comparison of two file names of one folder: exact natively, regardless of case on
// Windows.
bool SameFileName(const std::string& a, const std::string& b);
