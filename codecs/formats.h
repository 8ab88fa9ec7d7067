// The table of formats: one row per format, read by everything that needs to know which formats
// there are (the choice of reader and writer, the imgseq command's lists, the fuzz targets, the
// sweeps of the tests). Adding a format is one codec unit and one row.
#pragma once

#include "codecs/frame.h"

// A reader and a writer, as the contracts of codecs/frame.h describe them.
typedef HRESULT (*FrameReader)(CFrameCache* pfc, HMMIO hmmio);
typedef HRESULT (*FrameWriter)(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits,
                               LONG cbBits);

// The bytes of a file's start that every signature sees (a shorter file is AVIERR_FILEREAD), and
// the most a signature compares.
constexpr LONG kSignatureBytes = 4;

// One way a format is recognised: cb bytes equal to ab at lOffset, and pfnTest (when there is one)
// true of the file's first kSignatureBytes. The reader begins at lOffset.
struct FrameSignature {
    BYTE cb;  // 0: pfnTest decides alone
    BYTE ab[kSignatureBytes];
    LONG lOffset;
    bool (*pfnTest)(const BYTE* pbFirst);
};

// A bit count's flag in WriterLimits::dwBitCounts (counts 1 to 32).
constexpr DWORD BitCountFlag(UINT cBits) { return DWORD(1) << (cBits - 1); }
constexpr DWORD kAnyBitCount = 0xFFFFFFFF;
// A side no header field bounds: only the rows' bytes do.
constexpr LONG kAnySide = 0x7FFFFFFF;

// What one writer's files can hold: the bit counts it encodes, the largest width and number of
// rows its header can state, and whether the format must hold the frame's whole colour table and
// a header within the block (or the table is taken as far as the block holds it: a header longer
// than the block holds no entries).
struct WriterLimits {
    DWORD dwBitCounts;
    LONG lMostWidth;
    LONG lMostRows;
    bool fWholeTable;
};

constexpr int kMaxSignatures = 2;
constexpr int kMaxExtensions = 3;

struct ImageFormat {
    const char* pszName;  // lower case: names the fuzz target and seed folder (read_<name>)
    FrameSignature aSignatures[kMaxSignatures];  // unused ones are all zero
    FrameReader pfnRead;
    FrameWriter pfnWrite;  // null for a format that is only read
    // Lower case, without the dot; a path whose end is one of them (ASCII case ignored) is written
    // in this format. Unused ones are null.
    const char* apszExtensions[kMaxExtensions];
    const WriterLimits* pWriterLimits;  // what the writer takes: its bit counts and sides
    // The bit counts the format's files keep: a frame of one of them, written and read back,
    // comes back at the same count (a GIF's 24-bit frame comes back as 8 bits).
    DWORD dwBitCountsKept;
    // Its files keep the pixels approximately (JPEG): they come back close to what was written,
    // within kLossyMostDifference of each sample for the pictures the tests write.
    bool fLossy;
};

constexpr int kLossyMostDifference = 32;

// The bit counts of the uncompressed frames a host may hand a writer.
constexpr DWORD kDibBitCounts = BitCountFlag(1) | BitCountFlag(4) | BitCountFlag(8) | BitCountFlag(16) |
                                BitCountFlag(24) | BitCountFlag(32);

// The rows, in the order they are listed and their extensions tried.
extern const ImageFormat g_aImageFormats[];
extern const int g_cImageFormats;

// The reader that the file's first kSignatureBytes pb select, or null; *plStart is where the reader
// begins. Signatures are tried in three rounds, each over the rows in order: exact bytes at the
// start, then the weak tests of the start alone, then bytes further in, which are read from
// hmmio (the file's position is undefined afterwards).
FrameReader ChooseFrameReader(const BYTE* pb, HMMIO hmmio, LONG* plStart);
// The format whose extension ends the path (ASCII case ignored), or null; *ppszExt, when asked
// for, is the extension.
const ImageFormat* FindWriterFormat(LPCWSTR pszPath, const char** ppszExt = nullptr);
// Its writer, or null.
FrameWriter ChooseFrameWriter(LPCWSTR pszPath);

