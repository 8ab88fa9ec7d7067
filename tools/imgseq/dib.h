// Packed DIBs as the commands see them: a frame's size and depth, told in words, and a frame
// brought to another frame's format where that loses nothing.
#pragma once

#include "host.h"

#include <string>

struct FrameFormat {
    LONG lWidth = 0;
    LONG lHeight = 0;
    int cBits = 0;
    DWORD cColors = 0;

    bool SameShape(const FrameFormat& f) const { return lWidth == f.lWidth && lHeight == f.lHeight; }
    // "64 x 48, 24 bits"
    std::string Text() const;
};

FrameFormat DescribeFormat(const ByteVector& format);

// The rows of a frame in format `from` rewritten in the format `to` (same width and height; 8-bit
// with its colour table, 24- or 32-bit BI_RGB). S_OK; AVIERR_BADFORMAT when a format is none of
// those; AVIERR_UNSUPPORTED when a colour of the frame has no exact entry in to's colour table.
// A 32-bit frame's fourth byte goes where it is the same in every pixel (and is refused as an alpha
// channel otherwise); going to 32 bits it is 0.
HRESULT ConvertFrame(const ByteVector& from, const ByteVector& bits, const ByteVector& to, ByteVector* pOut);
