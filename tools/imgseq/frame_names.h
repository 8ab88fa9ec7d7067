// The frame file names of a sequence, worked out from one of them by the rule the handler follows:
// the decimal digits that end the file name (before its extension) number the frames.
#pragma once

#include <string>

struct FrameNames {
    std::string prefix;  // the path before the digit run (the whole path when there is none)
    std::string suffix;  // the extension, dot included
    int cDigits = 0;     // 0: the name carries no frame number, so the sequence is one frame
    long lFirst = 0;

    // The file that holds frame n (the first number plus n).
    std::string Path(long n) const;
    // The pattern as the handler holds it: one %N.Nd field, every other percent sign doubled.
    std::string Pattern() const;
    // The largest file number the digits hold.
    long Limit() const;
};

FrameNames ParseFrameNames(const std::string& path);
