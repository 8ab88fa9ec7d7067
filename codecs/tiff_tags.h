// The TIFF tags, field types and values that the reader and the writer name.
#pragma once

#include "platform/platform.h"

// Tags and field types are WORD-sized to fit a directory entry's 16-bit fields, values DWORD-sized
// for its 32-bit one; tags ascend, as a directory must list them.
enum : WORD {
    kTagNewSubfileType = 254,
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagPlanarConfiguration = 284,
    kTagPredictor = 317,
    kTagColorMap = 320,
    kTagSampleFormat = 339,
};

// An entry's count is in elements of this type, not bytes: the writer's colour map counts 768
// SHORTs for 1536 bytes.
enum : WORD { kTypeByte = 1, kTypeShort = 3, kTypeLong = 4 };

constexpr DWORD kCompressionNone = 1;
constexpr DWORD kCompressionLzw = 5;
constexpr DWORD kCompressionDeflate = 8;
constexpr DWORD kCompressionOldDeflate = 32946;  // the same streams under the number first used
constexpr DWORD kCompressionPackBits = 32773;
constexpr DWORD kPhotometricWhiteIsZero = 0;
constexpr DWORD kPhotometricBlackIsZero = 1;
constexpr DWORD kPhotometricRgb = 2;
constexpr DWORD kPhotometricPalette = 3;
constexpr DWORD kPhotometricMask = 4;
constexpr DWORD kSampleUnsigned = 1;
constexpr DWORD kPlanarChunky = 1;
constexpr DWORD kPlanarSeparate = 2;
constexpr DWORD kPredictorNone = 1;
// Samples are stored as differences from the pixel to the left, so rows must be summed left to
// right after decompression.
constexpr DWORD kPredictorHorizontal = 2;
constexpr DWORD kFillOrderLowBitFirst = 2;
