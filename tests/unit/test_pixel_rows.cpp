// The row operations that every plain 24-bit frame goes through: each length, from none to rows of
// several pieces, gives the bytes of a pixel-by-pixel model, on each vector level the processor
// has; a tail of fewer than three bytes stays as it was.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Rows of cb bytes, the bytes of each depending on seed.
Bytes RowBytes(DWORD cb, int seed)
{
    Bytes b(cb);
    for (DWORD i = 0; i < cb; i++)
        b[i] = uint8_t(i * 7 + DWORD(seed) * 61 + (i >> 8));
    return b;
}

// The row with red and blue exchanged in each whole 3-byte pixel.
Bytes Swapped(Bytes b)
{
    for (size_t i = 0; i + 2 < b.size(); i += 3)
        std::swap(b[i], b[i + 2]);
    return b;
}

}  // namespace

TEST(RowOps, EveryLengthMatchesThePixelModel)
{
    std::vector<DWORD> lengths;
    for (DWORD cb = 0; cb <= 400; cb++)
        lengths.push_back(cb);
    for (DWORD cb : {3071u, 3072u, 3073u, 3840u, 6144u + 98u})  // across the pieces of 3 KiB
        lengths.push_back(cb);
    ForEachVectorLevel([&] {
        for (DWORD cb : lengths) {
            SCOPED_TRACE(std::to_string(cb) + " bytes");
            const Bytes a = RowBytes(cb, 1), b = RowBytes(cb, 2);
            const size_t cbWhole = cb / 3 * 3;
            Bytes swappedA = Swapped(a), swappedB = Swapped(b);

            Bytes to(cb + 1, 0xEE);
            CopySwappingRedBlue(to.data(), b.data(), cb);
            Bytes expected = swappedB;
            expected.resize(cbWhole);
            expected.resize(cb + 1, 0xEE);  // a tail is not written, nor any byte past the row
            EXPECT_EQ(to, expected) << "CopySwappingRedBlue";

            Bytes x = a, y = b;
            ExchangeSwappingRedBlue(x.data(), y.data(), cb);
            Bytes expectedX = swappedB, expectedY = swappedA;
            for (size_t i = cbWhole; i < cb; i++) {
                expectedX[i] = a[i];
                expectedY[i] = b[i];
            }
            EXPECT_EQ(x, expectedX) << "ExchangeSwappingRedBlue, first row";
            EXPECT_EQ(y, expectedY) << "ExchangeSwappingRedBlue, second row";

            x = a, y = b;
            ExchangeBytes(x.data(), y.data(), cb);
            EXPECT_EQ(x, b) << "ExchangeBytes";
            EXPECT_EQ(y, a) << "ExchangeBytes";

            x = a;
            SwapRedBlue(x.data(), cb, 3);
            EXPECT_EQ(x, swappedA) << "SwapRedBlue";
        }
    });
}
