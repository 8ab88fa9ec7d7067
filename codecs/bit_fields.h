// Pixels whose channels lie at any contiguous bits of a 16- or 32-bit word (BMP's BI_BITFIELDS),
// taken to 8 bits a channel.
#pragma once

#include "platform/platform.h"

// Where one channel lies in the word, and how its value reaches 8 bits.
struct BitField {
    UINT uShift;  // of the channel's lowest bit
    UINT cBits;   // 0 for a channel the word does not hold: it reads as 0
};

// The four channels of a pixel word: red, green, blue and alpha, with the 8-bit value of each
// channel value for channels of at most 8 bits.
struct BitFields {
    UINT cbPixel;  // 2 or 4
    BitField aField[4];
    DWORD adwMask[4];  // of a channel's value once shifted down
    BYTE aabByte[4][256];
};

enum { kFieldRed, kFieldGreen, kFieldBlue, kFieldAlpha };

// Describes masks for words of cBits (16 or 32) bits. AVIERR_BADFORMAT for another bit count, or a
// mask whose bits are not contiguous or lie past the word. A mask of 0 gives a channel of 0.
HRESULT DescribeBitFields(const DWORD adwMask[4], UINT cBits, BitFields* pf);

// Converts cx little-endian pixel words at pbFrom to blue, green, red (cbTo 3) or blue, green,
// red, alpha (cbTo 4) bytes at pbTo. A channel of fewer than 8 bits repeats its bits downwards, so
// that its lowest and highest values become 0 and 255; one of more keeps its top 8 bits.
void ConvertBitFieldsRow(const BitFields& f, const BYTE* pbFrom, BYTE* pbTo, DWORD cx, UINT cbTo);
