// Bit-field pixels: masks that are and are not accepted, and channels of every width taken to 8
// bits, the ends of each range landing on 0 and 255.
#include "codecs/bit_fields.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(BitFields, MasksMustBeContiguousAndInsideTheWord)
{
    const struct {
        DWORD adwMask[4];
        UINT cBits;
        HRESULT hr;
    } cases[] = {
        {{0xF800, 0x07E0, 0x001F, 0}, 16, S_OK},
        {{0x7C00, 0x03E0, 0x001F, 0x8000}, 16, S_OK},
        {{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 32, S_OK},
        {{0xFFC00000, 0x003FF000, 0x00000FFC, 0}, 32, S_OK},   // 10 bits a channel
        {{0, 0, 0, 0}, 16, S_OK},                              // every channel 0
        {{0xFFFFFFFF, 0, 0, 0}, 32, S_OK},
        {{0xF801, 0x07E0, 0x001F, 0}, 16, AVIERR_BADFORMAT},   // two runs of ones
        {{0x1F0000, 0x07E0, 0x001F, 0}, 16, AVIERR_BADFORMAT}, // past a 16-bit word
        {{0xF800, 0x07E0, 0x001F, 0}, 24, AVIERR_BADFORMAT},
        {{0xF800, 0x07E0, 0x001F, 0}, 8, AVIERR_BADFORMAT},
    };
    for (const auto& c : cases) {
        BitFields f;
        EXPECT_EQ(DescribeBitFields(c.adwMask, c.cBits, &f), c.hr) << std::hex << c.adwMask[0] << " " << c.cBits;
    }
}

Bytes Convert(const DWORD adwMask[4], UINT cBits, const std::vector<DWORD>& words, UINT cbTo)
{
    BitFields f;
    EXPECT_EQ(DescribeBitFields(adwMask, cBits, &f), S_OK);
    Bytes in;
    for (DWORD dw : words)
        for (UINT i = 0; i < cBits / 8; i++)
            in.push_back(uint8_t(dw >> (8 * i)));
    Bytes out(words.size() * cbTo + 4, 0xEE);
    ConvertBitFieldsRow(f, in.data(), out.data(), DWORD(words.size()), cbTo);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "written past the row";
    out.resize(words.size() * cbTo);
    return out;
}

TEST(BitFields, ChannelsOfEveryWidthReachEightBits)
{
    const DWORD k565[4] = {0xF800, 0x07E0, 0x001F, 0};
    // Blue, green, red of white, black, pure red and a middle grey; 5 and 6 bits repeat their top bits.
    EXPECT_EQ(Convert(k565, 16, {0xFFFF, 0x0000, 0xF800, 0x8410}, 3),
              (Bytes{255, 255, 255, 0, 0, 0, 0, 0, 255, 132, 130, 132}));
    const DWORD k444[4] = {0x0F00, 0x00F0, 0x000F, 0xF000};
    EXPECT_EQ(Convert(k444, 16, {0xF0F1, 0x0FFF}, 4), (Bytes{17, 255, 0, 255, 255, 255, 255, 0}));
    const DWORD kBgra[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    EXPECT_EQ(Convert(kBgra, 32, {0x80112233}, 4), (Bytes{0x33, 0x22, 0x11, 0x80}));
    EXPECT_EQ(Convert(kBgra, 32, {0x80112233}, 3), (Bytes{0x33, 0x22, 0x11}));
    // Red first in the word, 10 bits a channel (top 8 kept), one-bit alpha, and no alpha at all.
    const DWORD kRgb10[4] = {0x000003FF, 0x000FFC00, 0x3FF00000, 0x80000000};
    EXPECT_EQ(Convert(kRgb10, 32, {0x3FF00000 | 0x80000000 | (0x155 << 10) | 3}, 4), (Bytes{255, 0x55, 0, 255}));
    const DWORD kNoAlpha[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    EXPECT_EQ(Convert(kNoAlpha, 32, {0xFF010203}, 4), (Bytes{3, 2, 1, 0}));
    // 1, 2, 3 and 7 bits: the range's ends are 0 and 255, the steps as even as the bits allow.
    const DWORD kOdd[4] = {0x0001, 0x0006, 0x0038, 0x7F00};
    EXPECT_EQ(Convert(kOdd, 16, {0x7FFF, 0x0000, 0x2A15}, 4),
              (Bytes{255, 255, 255, 255, 0, 0, 0, 0, 73, 170, 255, 84}));
}

}  // namespace
