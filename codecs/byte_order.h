// The little-endian words and double words of file headers (every format's but a Motorola-order
// TIFF's, which its reader takes itself).
#pragma once

#include "platform/platform.h"

inline WORD GetLeWord(const BYTE* pb) { return WORD(pb[0] | pb[1] << 8); }
inline DWORD GetLeDword(const BYTE* pb)
{
    return DWORD(pb[0]) | DWORD(pb[1]) << 8 | DWORD(pb[2]) << 16 | DWORD(pb[3]) << 24;
}
// The low 16 or 32 bits of the value.
inline void PutLeWord(BYTE* pb, DWORD w)
{
    pb[0] = BYTE(w);
    pb[1] = BYTE(w >> 8);
}
inline void PutLeDword(BYTE* pb, DWORD dw)
{
    PutLeWord(pb, dw);
    PutLeWord(pb + 2, dw >> 16);
}
