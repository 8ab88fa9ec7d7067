// Row operations shared by the codecs: red and blue exchanged in 3-byte pixels, in place or on the
// way from one row to another, and plain exchanges of two rows.
// Vector blocks do the bulk where the processor has them (and the level in use allows them); a
// plain loop does the rest, so every path gives the same bytes.
#include "codecs/codecs.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#define PIXEL_SHUFFLE_BLOCKS 1  // byte shuffles: built for every x86 target, used where the processor has them
#include <immintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Exchanges red and blue of the five pixels in the first 15 bytes of v; byte 15 stays.
__m128i SwapFivePixels(__m128i v)
{
    const __m128i mRed = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
    const __m128i mKeep = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, -1);
    __m128i vBlue = _mm_and_si128(_mm_slli_si128(v, 2), _mm_slli_si128(mRed, 2));
    __m128i vRed = _mm_and_si128(_mm_srli_si128(v, 2), mRed);
    return _mm_or_si128(_mm_and_si128(v, mKeep), _mm_or_si128(vBlue, vRed));
}

// Swaps 3-byte pixels five at a time and returns how many bytes it did. Each block is loaded
// before the previous one is stored: loading across a store just made would stall.
DWORD SwapRedBlueBlocksSse2(BYTE* pb, DWORD cb)
{
    if (cb < 16)
        return 0;
    DWORD i = 0;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb));
    for (; i + 31 <= cb; i += 15) {
        __m128i vNext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i + 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + i), SwapFivePixels(v));
        v = vNext;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + i), SwapFivePixels(v));
    return i + 15;
}

// The same from one row to another, which needs no care about the order of loads and stores.
// Byte 15 of a block is copied as it is: only where it starts a whole pixel, which the next
// block or the caller's loop then writes again, since a tail must stay as it was.
DWORD SwapRedBlueBlocksToSse2(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    DWORD i = 0;
    for (; i + 18 <= cb; i += 15) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbFrom + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pbTo + i), SwapFivePixels(v));
    }
    return i;
}
#else
DWORD SwapRedBlueBlocksSse2(BYTE*, DWORD) { return 0; }
DWORD SwapRedBlueBlocksToSse2(BYTE*, const BYTE*, DWORD) { return 0; }
#endif

#if defined(PIXEL_SHUFFLE_BLOCKS)
// Sixteen 3-byte pixels fill three vectors exactly, of three kinds by where pixels start in them;
// each output vector is a shuffle of its own input and of each neighbour, for the two pixels that
// straddle vectors.
struct PixelBlock {
    __m128i v0, v1, v2;
};

constexpr DWORD kPixelBlockBytes = 48;

__attribute__((target("ssse3"), always_inline)) inline PixelBlock LoadPixelBlock(const BYTE* pb)
{
    const __m128i* pv = reinterpret_cast<const __m128i*>(pb);
    return {_mm_loadu_si128(pv), _mm_loadu_si128(pv + 1), _mm_loadu_si128(pv + 2)};
}

// Stores the block at pb with red and blue exchanged in each pixel.
__attribute__((target("ssse3"), always_inline)) inline void StoreSwappedPixelBlock(BYTE* pb, const PixelBlock& p)
{
    const __m128i m0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i m0Next = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i m1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i m1Last = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m1Next = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i m2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    const __m128i m2Last = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    __m128i* pv = reinterpret_cast<__m128i*>(pb);
    _mm_storeu_si128(pv, _mm_or_si128(_mm_shuffle_epi8(p.v0, m0), _mm_shuffle_epi8(p.v1, m0Next)));
    _mm_storeu_si128(pv + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(p.v1, m1), _mm_shuffle_epi8(p.v0, m1Last)),
                                          _mm_shuffle_epi8(p.v2, m1Next)));
    _mm_storeu_si128(pv + 2, _mm_or_si128(_mm_shuffle_epi8(p.v2, m2), _mm_shuffle_epi8(p.v1, m2Last)));
}

// The loops of whole blocks: in place, and from one row to another. Each returns how many bytes it
// did.
__attribute__((target("ssse3"))) DWORD SwapRedBlueBlocksSsse3(BYTE* pb, DWORD cb)
{
    DWORD i = 0;
    for (; i + kPixelBlockBytes <= cb; i += kPixelBlockBytes)
        StoreSwappedPixelBlock(pb + i, LoadPixelBlock(pb + i));
    return i;
}

__attribute__((target("ssse3"))) DWORD SwapRedBlueBlocksToSsse3(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    DWORD i = 0;
    for (; i + kPixelBlockBytes <= cb; i += kPixelBlockBytes)
        StoreSwappedPixelBlock(pbTo + i, LoadPixelBlock(pbFrom + i));
    return i;
}

// Thirty-two pixels in three 32-byte vectors, for the copies that every plain 24-bit frame goes
// through: rows copied out of the cache, or into a writer's block. The 16-byte lanes repeat the three
// kinds above; a lane's neighbours come from vectors of lanes moved one place along.
struct WidePixelBlock {
    __m256i v0, v1, v2;
};

constexpr DWORD kWidePixelBlockBytes = 96;

__attribute__((target("avx2"), always_inline)) inline WidePixelBlock LoadWidePixelBlock(const BYTE* pb)
{
    const __m256i* pv = reinterpret_cast<const __m256i*>(pb);
    return {_mm256_loadu_si256(pv), _mm256_loadu_si256(pv + 1), _mm256_loadu_si256(pv + 2)};
}

__attribute__((target("avx2"), always_inline)) inline void StoreSwappedWidePixelBlock(BYTE* pb, const WidePixelBlock& p)
{
    // The lanes of v0, v1, v2 are kinds 0 1, 2 0, 1 2.
    const __m256i m0 = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1,
                                        0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m256i m0Next = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m256i m0Last = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i m1 = _mm256_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13,
                                        2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m256i m1Last = _mm256_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i m1Next = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m256i m2 = _mm256_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15,
                                        -1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    const __m256i m2Last = _mm256_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i m2Next = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    __m256i v01 = _mm256_permute2x128_si256(p.v0, p.v1, 0x21);  // lanes of kinds 1 2
    __m256i v12 = _mm256_permute2x128_si256(p.v1, p.v2, 0x21);  // 0 1
    __m256i v00 = _mm256_permute2x128_si256(p.v0, p.v0, 0x08);  // none 0
    __m256i v22 = _mm256_permute2x128_si256(p.v2, p.v2, 0x81);  // 2 none
    __m256i* pv = reinterpret_cast<__m256i*>(pb);
    _mm256_storeu_si256(pv, _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(p.v0, m0),
                                                            _mm256_shuffle_epi8(v01, m0Next)),
                                            _mm256_shuffle_epi8(v00, m0Last)));
    _mm256_storeu_si256(pv + 1, _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(p.v1, m1),
                                                                _mm256_shuffle_epi8(v01, m1Last)),
                                                _mm256_shuffle_epi8(v12, m1Next)));
    _mm256_storeu_si256(pv + 2, _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(p.v2, m2),
                                                                _mm256_shuffle_epi8(v12, m2Last)),
                                                _mm256_shuffle_epi8(v22, m2Next)));
}

// From one row to another; returns how many bytes it did.
__attribute__((target("avx2"))) DWORD SwapRedBlueBlocksToAvx2(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    DWORD i = 0;
    for (; i + kWidePixelBlockBytes <= cb; i += kWidePixelBlockBytes)
        StoreSwappedWidePixelBlock(pbTo + i, LoadWidePixelBlock(pbFrom + i));
    return i;
}

// Exchanges whole blocks of two rows of 3-byte pixels, red and blue exchanged in each on the way,
// and returns how many bytes it did. Both blocks are loaded before either is stored.
__attribute__((target("avx2"))) DWORD ExchangeSwappingBlocksAvx2(BYTE* pbA, BYTE* pbB, DWORD cb)
{
    DWORD i = 0;
    for (; i + kWidePixelBlockBytes <= cb; i += kWidePixelBlockBytes) {
        WidePixelBlock a = LoadWidePixelBlock(pbA + i);
        WidePixelBlock b = LoadWidePixelBlock(pbB + i);
        StoreSwappedWidePixelBlock(pbA + i, b);
        StoreSwappedWidePixelBlock(pbB + i, a);
    }
    return i;
}

// Exchanges whole 64-byte pieces of two rows and returns how many bytes it did.
__attribute__((target("avx2"))) DWORD ExchangeBlocksAvx2(BYTE* pbA, BYTE* pbB, DWORD cb)
{
    DWORD i = 0;
    for (; i + 64 <= cb; i += 64) {
        __m256i* pvA = reinterpret_cast<__m256i*>(pbA + i);
        __m256i* pvB = reinterpret_cast<__m256i*>(pbB + i);
        __m256i vA0 = _mm256_loadu_si256(pvA), vA1 = _mm256_loadu_si256(pvA + 1);
        __m256i vB0 = _mm256_loadu_si256(pvB), vB1 = _mm256_loadu_si256(pvB + 1);
        _mm256_storeu_si256(pvA, vB0);
        _mm256_storeu_si256(pvA + 1, vB1);
        _mm256_storeu_si256(pvB, vA0);
        _mm256_storeu_si256(pvB + 1, vA1);
    }
    return i;
}

VectorLevel ProcessorVectorLevel()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("ssse3"))
        return kVectorBaseline;
    return __builtin_cpu_supports("avx2") ? kVectorAvx2 : kVectorSsse3;
}
#else
DWORD SwapRedBlueBlocksSsse3(BYTE*, DWORD) { return 0; }
DWORD SwapRedBlueBlocksToSsse3(BYTE*, const BYTE*, DWORD) { return 0; }
DWORD SwapRedBlueBlocksToAvx2(BYTE*, const BYTE*, DWORD) { return 0; }
DWORD ExchangeBlocksAvx2(BYTE*, BYTE*, DWORD) { return 0; }
DWORD ExchangeSwappingBlocksAvx2(BYTE*, BYTE*, DWORD) { return 0; }
VectorLevel ProcessorVectorLevel() { return kVectorBaseline; }
#endif

std::atomic<int> g_vectorLimit{kVectorAvx2};

bool HasSsse3() { return CodecVectorLevel() >= kVectorSsse3; }
bool HasAvx2() { return CodecVectorLevel() >= kVectorAvx2; }

DWORD SwapRedBlueBlocks(BYTE* pb, DWORD cb)
{
    return HasSsse3() ? SwapRedBlueBlocksSsse3(pb, cb) : SwapRedBlueBlocksSse2(pb, cb);
}

DWORD SwapRedBlueBlocksTo(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    DWORD i = HasAvx2() ? SwapRedBlueBlocksToAvx2(pbTo, pbFrom, cb) : 0;
    if (HasSsse3())
        return i + SwapRedBlueBlocksToSsse3(pbTo + i, pbFrom + i, cb - i);
    return i + SwapRedBlueBlocksToSse2(pbTo + i, pbFrom + i, cb - i);
}

}  // namespace

VectorLevel CodecVectorLevel()
{
    static const VectorLevel processor = ProcessorVectorLevel();
    int limit = g_vectorLimit.load(std::memory_order_relaxed);
    return processor < limit ? processor : VectorLevel(limit);
}

void LimitCodecVectorLevel(VectorLevel level) { g_vectorLimit.store(level, std::memory_order_relaxed); }

void CopySwappingRedBlue(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    for (DWORD i = SwapRedBlueBlocksTo(pbTo, pbFrom, cb); i + 2 < cb; i += 3) {
        pbTo[i] = pbFrom[i + 2];
        pbTo[i + 1] = pbFrom[i + 1];
        pbTo[i + 2] = pbFrom[i];
    }
}

// Three-byte pixels, the common case, go in blocks where the processor allows and get a loop of
// their own with the step known.
void SwapRedBlue(BYTE* pb, DWORD cb, DWORD cbStep)
{
    if (cbStep == 3) {
        for (DWORD i = SwapRedBlueBlocks(pb, cb); i + 2 < cb; i += 3) {
            BYTE b = pb[i];
            pb[i] = pb[i + 2];
            pb[i + 2] = b;
        }
        return;
    }
    for (DWORD i = 0; i + 2 < cb; i += cbStep) {
        BYTE b = pb[i];
        pb[i] = pb[i + 2];
        pb[i + 2] = b;
    }
}

void ExchangeBytes(BYTE* pbA, BYTE* pbB, DWORD cb)
{
    DWORD i = HasAvx2() ? ExchangeBlocksAvx2(pbA, pbB, cb) : 0;
    for (; i + 32 <= cb; i += 32) {
        BYTE ab[32];
        memcpy(ab, pbA + i, 32);
        memcpy(pbA + i, pbB + i, 32);
        memcpy(pbB + i, ab, 32);
    }
    for (; i < cb; i++) {
        BYTE b = pbA[i];
        pbA[i] = pbB[i];
        pbB[i] = b;
    }
}

void ExchangeSwappingRedBlue(BYTE* pbA, BYTE* pbB, DWORD cb)
{
    // Whole blocks in one pass where the processor has the wide vectors. Elsewhere, and for the
    // rest, a piece of one row waits on the stack while the other takes its place; both copies are
    // the fast ones of CopySwappingRedBlue.
    constexpr DWORD kPieceBytes = 3 * 1024;
    BYTE ab[kPieceBytes];
    for (DWORD i = HasAvx2() ? ExchangeSwappingBlocksAvx2(pbA, pbB, cb) : 0; i + 2 < cb; i += kPieceBytes) {
        DWORD cbPiece = cb - i < kPieceBytes ? (cb - i) / 3 * 3 : kPieceBytes;
        memcpy(ab, pbA + i, cbPiece);
        CopySwappingRedBlue(pbA + i, pbB + i, cbPiece);
        CopySwappingRedBlue(pbB + i, ab, cbPiece);
    }
}
