// Expanders for compressed image data over byte blocks: PackBits and Deflate (through zlib), which
// take input as it comes, a block at a time, and fill an output block of a size the caller sets, so
// a stream never makes more than the rows it must fill (either can stop at any byte and go on with
// the next block of input); and BMP's run-length codes, over the whole of their data.
#pragma once

#include "platform/platform.h"

// Where a PackBits expansion stands between calls.
struct PackBitsRun {
    DWORD cLeft;     // bytes of the current run still to come
    bool fRepeat;    // the run repeats bValue (else it copies that many literal bytes)
    bool fNeedValue; // a repeat run's header came at the end of a block: its value comes next
    BYTE bValue;
};

// Expands PackBits data from [*ppbIn, pbInEnd) into pbOut until cbOut bytes are made or the input
// is used up, and returns the bytes made; *ppbIn moves past the input taken. A header n of 0 to
// 127 copies n + 1 bytes, 129 to 255 repeats the next byte 257 − n times, 128 does nothing. A run
// that passes cbOut is cut there and the rest of it left in *pr.
DWORD ExpandPackBits(PackBitsRun* pr, const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut);

// The most output one input byte can make: a Deflate stream of n bytes inflates to at most
// 1032 × n bytes, a PackBits run of two to 128.
constexpr DWORD kDeflateMostRatio = 1032;
constexpr DWORD kPackBitsMostRatio = 64;

// One zlib-wrapped Deflate stream at a time. zlib's state and window come from the handler's
// locked blocks, so they fail as the handler's own allocations do; nothing is held once the object
// goes.
class CInflater {
public:
    CInflater() = default;
    ~CInflater() { End(); }
    CInflater(const CInflater&) = delete;
    CInflater& operator=(const CInflater&) = delete;

    // Starts a new stream, reusing the state of the last one. AVIERR_MEMORY when zlib's state
    // cannot be had.
    HRESULT Begin();
    // Inflates from [*ppbIn, pbInEnd) into pbOut; *pcbMade is the output made and *ppbIn moves past
    // the input taken.
    //   S_OK              cbOut bytes were made (0 made when cbOut is 0)
    //   S_FALSE           the input is used up before that: call again with more
    //   AVIERR_BADFORMAT  the data are broken, or the stream ends before cbOut bytes
    //   AVIERR_MEMORY     zlib's window could not be had
    HRESULT Inflate(const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut, DWORD* pcbMade);
    // After the output is full: S_OK when the stream ends with the input given or would make no
    // more bytes of it, S_FALSE when the stream goes on past the input (more may follow),
    // AVIERR_BADFORMAT when it would make more output or is broken.
    HRESULT CheckEnd(const BYTE** ppbIn, const BYTE* pbInEnd);
    void End();

private:
    void* m_pStream = nullptr;  // zlib's z_stream, in a locked block
    bool m_fEnded = false;      // the current stream has reached its end
};

// BMP run-length codes: a count and a value (a run), 0 0 (end of line), 0 1 (end of bitmap),
// 0 2 dx dy (a move right and up), or 0 n and n pixels padded to 16 bits (absolute).
enum : BYTE { kRleEndOfLine = 0, kRleEndOfBitmap = 1, kRleDelta = 2 };

// Decodes BI_RLE8 (cBits 8) or BI_RLE4 (cBits 4: runs alternate the value's two nibbles, high
// first) data [pbIn, pbIn + cbIn) into cy bottom-up rows of cbStride bytes and cx pixels, which
// the caller has cleared: pixels no code reaches stay 0. Pixels that a run or a move would put past
// a row's end are dropped; a move or end of line past the top row ends the image.
//   S_OK              the end of the bitmap, or every row passed
//   AVIERR_FILEREAD   the data end before that
HRESULT DecodeBmpRle(const BYTE* pbIn, DWORD cbIn, UINT cBits, DWORD cx, DWORD cy, DWORD cbStride, BYTE* pbRows);
