// PackBits and Deflate expansion over blocks: output bounded by the caller's block, the same bytes
// however the input is cut into blocks, and every broken or short stream a result code.
#include "codecs/expand.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

namespace {

// Expands the input fed cbBlock bytes at a time (0: all at once) into cbOut bytes; the bytes made.
Bytes ExpandInBlocks(const Bytes& in, DWORD cbOut, size_t cbBlock, size_t* pcbTaken)
{
    // Holds what is left of a run between calls, so it must start zeroed and be the same object
    // for the whole stream.
    PackBitsRun run = {};
    Bytes out(cbOut + 8, 0xEE);  // bytes past cbOut must stay as they are
    DWORD cbMade = 0;
    size_t iIn = 0;
    while (cbMade < cbOut && iIn < in.size()) {
        size_t cb = cbBlock == 0 ? in.size() - iIn : std::min(cbBlock, in.size() - iIn);
        const BYTE* pbIn = in.data() + iIn;
        cbMade += ExpandPackBits(&run, &pbIn, in.data() + iIn + cb, out.data() + cbMade, cbOut - cbMade);
        size_t iWas = iIn;
        iIn = size_t(pbIn - in.data());
        // Input may be left over only when the output is full; otherwise each call has to use up
        // its block. The position comes from the pointer the expander moves forward.
        EXPECT_TRUE(cbMade == cbOut || iIn == iWas + cb) << "stopped with input and room left";
    }
    for (size_t i = cbOut; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xEE) << "written past the block at " << i;
    // Has to follow the check above, as it cuts off the guard bytes.
    out.resize(cbMade);
    *pcbTaken = iIn;
    return out;
}

TEST(PackBits, ExpandsRunsAndLiteralsWithinTheBlock)
{
    // A header n up to 127 is followed by n + 1 literal bytes; one above 128 repeats the next byte
    // 257 - n times, so 0xFD gives 4 and 0x81 gives 128. When the output fills, the rest stays
    // unread: a literal of five cut at two has used its header and two bytes, 3 in all.
    const struct {
        const char* name;
        Bytes in;
        DWORD cbOut;
        Bytes out;
        size_t cbTaken;  // input used when the output is full or the input ends
    } cases[] = {
        {"literal of three", {2, 'a', 'b', 'c'}, 3, {'a', 'b', 'c'}, 4},
        {"repeat of four", {0xFD, 7}, 4, {7, 7, 7, 7}, 2},
        {"128 does nothing", {0x80, 0x80, 0xFF, 9, 0x80}, 2, {9, 9}, 4},
        {"longest runs", {0x81, 1, 127}, 128, Bytes(128, 1), 2},
        {"repeat cut at the block", {0xF9, 5, 0, 6}, 3, {5, 5, 5}, 2},
        {"literal cut at the block", {4, 1, 2, 3, 4, 5}, 2, {1, 2}, 3},
        {"input ends in a literal", {4, 1, 2}, 5, {1, 2}, 3},
        {"input ends after a repeat header", {0, 3, 0xFE}, 4, {3}, 3},
        {"mixed", {0xFE, 'x', 1, 'y', 'z', 0xFF, 'w'}, 7, {'x', 'x', 'x', 'y', 'z', 'w', 'w'}, 7},
    };
    for (const auto& c : cases) {
        // Blocks of one byte part every header from its value, so the state between calls is put
        // to use in each case.
        for (size_t cbBlock : {size_t(0), size_t(1), size_t(2), size_t(3)}) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(cbBlock));
            size_t cbTaken = 0;
            EXPECT_EQ(ExpandInBlocks(c.in, c.cbOut, cbBlock, &cbTaken), c.out);
            EXPECT_EQ(cbTaken, c.cbTaken);
        }
    }
}

TEST(PackBits, ARunCutAtTheBlockGoesOnIntoTheNext)
{
    // 0xFB is 251, a repeat of 257 - 251 = 6. The first call has room for four 4s, which leaves
    // two in run. The second call has to write those before it takes the next header, although the
    // input pointer is already past the repeat.
    PackBitsRun run = {};
    const Bytes in = {0xFB, 4, 2, 'p', 'q', 'r'};  // six 4s, then p q r
    const BYTE* pb = in.data();
    BYTE abFirst[4], abSecond[5];
    EXPECT_EQ(ExpandPackBits(&run, &pb, in.data() + in.size(), abFirst, 4), 4u);
    EXPECT_EQ(ExpandPackBits(&run, &pb, in.data() + in.size(), abSecond, 5), 5u);
    EXPECT_EQ(Bytes(abSecond, abSecond + 5), (Bytes{4, 4, 'p', 'q', 'r'}));
    EXPECT_EQ(pb, in.data() + in.size());
}

// Runs of every length of both kinds, so that each is taken whole where input and room allow,
// and cut elsewhere: the same bytes whatever the blocks of input and the rows of output are.
TEST(PackBits, EveryRunLengthWholeOrCut)
{
    Bytes in, expected;
    // A literal of n has the header n - 1, and its bytes depend on both n and i, so a run taken
    // from the wrong place is noticed.
    for (int n = 1; n <= 128; n++) {
        in.push_back(uint8_t(n - 1));
        for (int i = 0; i < n; i++) {
            in.push_back(uint8_t(n * 31 + i));
            expected.push_back(uint8_t(n * 31 + i));
        }
        // A repeat of 1 cannot be coded: 257 - 1 = 256 does not fit in a byte and would wrap to 0,
        // a literal header. For n = 128 the header is 129, the smallest that repeats.
        if (n >= 2) {
            in.insert(in.end(), {uint8_t(257 - n), uint8_t(n)});
            expected.insert(expected.end(), size_t(n), uint8_t(n));
        }
    }
    // 129 is the longest literal with its header, so 100 must cut some runs, while 300 is longer
    // than any single one.
    for (size_t cbBlock : {0, 1, 100, 129, 300}) {
        size_t cbTaken = 0;
        EXPECT_EQ(ExpandInBlocks(in, DWORD(expected.size()), cbBlock, &cbTaken), expected) << cbBlock;
        EXPECT_EQ(cbTaken, in.size());
    }
    // Here the input is whole and the output is cut, with one state carried through all the rows.
    // 127, 128 and 129 lie around the longest run; 3840 takes many runs in one call.
    for (DWORD cbRow : {1u, 127u, 128u, 129u, 300u, 3840u}) {
        PackBitsRun run = {};
        Bytes out(expected.size() + 16, 0xEE);
        const BYTE* pb = in.data();
        for (DWORD cbMade = 0; cbMade < expected.size();) {
            DWORD cb = std::min<DWORD>(cbRow, DWORD(expected.size()) - cbMade);
            // Each call must fill its row exactly, as the input holds enough for all of them. The
            // test stops at the first short row, since later rows would then be out of step.
            ASSERT_EQ(ExpandPackBits(&run, &pb, in.data() + in.size(), out.data() + cbMade, cb), cb) << cbRow;
            cbMade += cb;
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(expected.size())), expected) << cbRow;
        EXPECT_EQ(Bytes(out.begin() + long(expected.size()), out.end()), Bytes(16, 0xEE)) << cbRow;
    }
}

Bytes Compress(const Bytes& data, int level = 6)
{
    // compressBound gives the largest size the result can have; compress2 then sets cb to the real
    // one, and the buffer is cut to it. The result is a zlib stream, with a header in front and a
    // check value at the end.
    uLongf cb = compressBound(uLong(data.size()));
    Bytes out(cb);
    EXPECT_EQ(compress2(out.data(), &cb, data.data(), uLong(data.size()), level), Z_OK);
    out.resize(cb);
    return out;
}

// A rising slope, a slow change every 32 bytes and a disturbance every 13, combined by exclusive
// or. The same length gives the same bytes on each call, so results can be compared with a fresh
// copy.
Bytes Picture(size_t cb)
{
    Bytes b(cb);
    for (size_t i = 0; i < cb; i++)
        b[i] = uint8_t((i * 7) ^ (i >> 5) ^ (i % 13 == 0 ? 0x5A : 0));
    return b;
}

// Keeps the result of filling the output apart from the result of checking the stream's end,
// because a stream can fill the block and still be wrong after it.
struct InflateResult {
    // The last answer of Begin or Inflate: S_OK for a full output, S_FALSE for more input wanted,
    // otherwise an error.
    HRESULT hr;
    HRESULT hrEnd;  // CheckEnd after a full output; E_FAIL when not reached
    Bytes out;
    // The first answer that is not S_OK: what a reader acts on.
    HRESULT Outcome() const { return hr != S_OK ? hr : hrEnd; }
};

// Feeds the stream in blocks until the output is full, the input is used up or an error comes.
// cbBlock must be at least 1: with 0, unlike in ExpandInBlocks, the input would never advance and
// the loop would not end.
InflateResult InflateInBlocks(const Bytes& in, DWORD cbOut, size_t cbBlock)
{
    CInflater inflater;
    InflateResult r = {inflater.Begin(), E_FAIL, Bytes(cbOut + 8, 0xEE)};
    DWORD cbMade = 0;
    size_t iIn = 0;
    while (r.hr == S_OK || r.hr == S_FALSE) {
        size_t cb = std::min(cbBlock, in.size() - iIn);
        const BYTE* pbIn = in.data() + iIn;
        DWORD cbNow = 0;
        r.hr = inflater.Inflate(&pbIn, pbIn + cb, r.out.data() + cbMade, cbOut - cbMade, &cbNow);
        cbMade += cbNow;
        iIn = size_t(pbIn - in.data());
        if (r.hr == S_OK) {
            // Runs at least once, even with no input left, so that hrEnd gets a real answer. It
            // goes on while CheckEnd wants more, as the check value may be spread over several
            // blocks.
            do {
                const BYTE* pbRest = in.data() + iIn;
                size_t cbRest = std::min(cbBlock, in.size() - iIn);
                r.hrEnd = inflater.CheckEnd(&pbRest, pbRest + cbRest);
                iIn = size_t(pbRest - in.data());
            } while (r.hrEnd == S_FALSE && iIn < in.size());
            break;
        }
        // Tested only after Inflate has seen the last block, so what that block yields is still
        // counted. S_FALSE stays in hr and tells the caller that the input was too short.
        if (r.hr == S_FALSE && iIn == in.size())
            break;
    }
    for (size_t i = cbOut; i < r.out.size(); i++)
        EXPECT_EQ(r.out[i], 0xEE) << "written past the block at " << i;
    r.out.resize(cbMade);
    return r;
}

TEST(Inflate, FillsTheBlockAndNoMore)
{
    const Bytes data = Picture(5000);
    const Bytes z = Compress(data);
    Bytes broken = z;
    broken[z.size() / 2] ^= 0x55;
    // Only the last byte of the check value is wrong, so all 5000 bytes come out and the fault can
    // be found only at the end.
    Bytes badSum = z;
    badSum.back() ^= 1;
    // cbMade is an upper limit, and exact only for S_OK. With room for 4999 of the 5000 bytes the
    // output fills, and CheckEnd then has to report that the stream goes on; with room for 5001
    // the stream ends one byte too early.
    const struct {
        const char* name;
        Bytes in;
        DWORD cbOut;
        HRESULT hr;  // the outcome
        size_t cbMade;
    } cases[] = {
        {"whole stream", z, 5000, S_OK, 5000},
        {"stream longer than the block", z, 4999, AVIERR_BADFORMAT, 4999},
        {"stream shorter than the block", z, 5001, AVIERR_BADFORMAT, 5000},
        {"input ends", Bytes(z.begin(), z.begin() + long(z.size() / 2)), 5000, S_FALSE, 4999},
        {"input ends in the check value", Bytes(z.begin(), z.end() - 2), 5000, S_FALSE, 5000},
        {"wrong check value", badSum, 5000, AVIERR_BADFORMAT, 5000},
        {"not a zlib stream", Bytes(data.begin(), data.begin() + 100), 5000, AVIERR_BADFORMAT, 0},
        {"empty block", z, 0, AVIERR_BADFORMAT, 0},
    };
    for (const auto& c : cases) {
        for (size_t cbBlock : {size_t(1), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(cbBlock));
            InflateResult r = InflateInBlocks(c.in, c.cbOut, cbBlock);
            EXPECT_EQ(r.Outcome(), c.hr);
            EXPECT_LE(r.out.size(), c.cbMade);
            // Compares just the bytes that were made: even a stream that fails later must have
            // given the right data up to that point.
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << "bytes made differ";
            if (c.hr == S_OK) {
                EXPECT_EQ(r.out.size(), c.cbMade);
            }
        }
    }
    // Broken data in the middle of the stream: an error code wherever the blocks fall.
    for (size_t cbBlock : {size_t(1), size_t(1) << 20})
        EXPECT_EQ(InflateInBlocks(broken, 5000, cbBlock).hr, AVIERR_BADFORMAT);
}

TEST(Inflate, OneObjectServesStreamAfterStream)
{
    CInflater inflater;
    // Level 0 stores the data without compressing it, while 1 and 9 compress it. Begin before each
    // stream must clear what the one before left behind, and pb runs on from Inflate to CheckEnd,
    // which expects the rest of the same stream.
    for (int level : {0, 1, 9}) {
        const Bytes data = Picture(size_t(300 + level));
        const Bytes z = Compress(data, level);
        ASSERT_EQ(inflater.Begin(), S_OK);
        Bytes out(data.size());
        const BYTE* pb = z.data();
        DWORD cbMade = 0;
        ASSERT_EQ(inflater.Inflate(&pb, z.data() + z.size(), out.data(), DWORD(out.size()), &cbMade), S_OK);
        EXPECT_EQ(out, data) << level;
        EXPECT_EQ(inflater.CheckEnd(&pb, z.data() + z.size()), S_OK);
    }
}

TEST(Inflate, FailedAllocationsAreMemoryErrorsAndLeaveNothing)
{
    const Bytes data = Picture(70000);
    const Bytes z = Compress(data);
    // Allows one more allocation on each round, so every allocation on the way is the failing one
    // once. The first S_OK means that cFail were enough and ends the loop.
    for (LONG cFail = 0;; cFail++) {
        LONG cBefore = PlatformLiveBlockCount();
        PlatformFailAllocationsAfter(cFail);
        HRESULT hr;
        {
            CInflater inflater;
            hr = inflater.Begin();
            Bytes out(data.size());
            const BYTE* pb = z.data();
            DWORD cbMade = 0;
            if (hr == S_OK)
                hr = inflater.Inflate(&pb, z.data() + z.size(), out.data(), DWORD(out.size()), &cbMade);
        }
        PlatformFailAllocationsAfter(-1);
        EXPECT_EQ(PlatformLiveBlockCount(), cBefore) << cFail;
        if (hr == S_OK)
            break;
        EXPECT_EQ(hr, AVIERR_MEMORY) << cFail;
        // Keeps the loop finite: if ten allocations are still not enough, the test stops.
        ASSERT_LT(cFail, 10);
    }
}

}  // namespace

namespace {

// Decodes into cy rows of cx pixels and returns their pixel values, bottom row first, checking
// that nothing was written outside the rows' pixels (pad bytes and a guard after the block).
std::vector<Bytes> DecodeRle(const Bytes& data, UINT cBits, DWORD cx, DWORD cy, HRESULT* phr)
{
    // Rounds a row up to whole 32-bit units: 5 pixels of 4 bits are 20 bits, and (20 + 31) / 32 ×
    // 4 = 4 bytes.
    DWORD cbStride = (cx * cBits + 31) / 32 * 4;
    Bytes rows(cbStride * cy + 16, 0);
    *phr = DecodeBmpRle(data.data(), DWORD(data.size()), cBits, cx, cy, cbStride, rows.data());
    std::vector<Bytes> pixels(cy);
    // Unpacks to one value per pixel, so both depths are compared in the same form; at 4 bits an
    // even column is the high nibble. Pad bytes start at (cx × cBits + 7) / 8, byte 3 for five
    // 4-bit pixels.
    for (DWORD y = 0; y < cy; y++) {
        const uint8_t* pbRow = rows.data() + y * cbStride;
        for (DWORD x = 0; x < cx; x++)
            pixels[y].push_back(cBits == 8 ? pbRow[x] : uint8_t(x % 2 == 0 ? pbRow[x / 2] >> 4 : pbRow[x / 2] & 15));
        for (DWORD i = (cx * cBits + 7) / 8; i < cbStride; i++)
            EXPECT_EQ(pbRow[i], 0) << "pad byte " << i << " of row " << y;
        // With an odd width the last pixel shares its byte with an unused nibble, which the pad
        // loop does not cover.
        if (cBits == 4 && cx % 2 != 0) {
            EXPECT_EQ(pbRow[cx / 2] & 15, 0) << "the nibble past the row's end, row " << y;
        }
    }
    for (size_t i = cbStride * cy; i < rows.size(); i++)
        EXPECT_EQ(rows[i], 0) << "written past the rows at " << i;
    return pixels;
}

TEST(BmpRle, CodesReachTheirPixelsAndNothingOutsideTheRows)
{
    // An absolute run is padded to an even number of bytes: three 8-bit pixels take 4, and so do
    // five 4-bit ones. A 4-bit run starts with its high nibble whatever the column, so 0xAB from
    // column 1 gives 10, 11, 10. Leaving the top row is a normal end, and codes after it are not
    // needed; running out of data before that, without an end of bitmap, is a read error.
    const struct {
        const char* name;
        UINT cBits;
        DWORD cx, cy;
        Bytes data;
        HRESULT hr;
        std::vector<Bytes> rows;  // bottom row first
    } cases[] = {
        {"runs and ends of line", 8, 3, 2, {2, 7, 1, 8, 0, 0, 3, 9, 0, 1}, S_OK, {{7, 7, 8}, {9, 9, 9}}},
        {"absolute run, padded", 8, 4, 1, {0, 3, 4, 5, 6, 0, 1, 1, 0, 1}, S_OK, {{4, 5, 6, 1}}},
        {"delta right and up", 8, 4, 3, {1, 5, 0, 2, 2, 1, 1, 6, 0, 1}, S_OK, {{5, 0, 0, 0}, {0, 0, 0, 6}, {0, 0, 0, 0}}},
        {"end of bitmap leaves the rest 0", 8, 2, 2, {2, 3, 0, 1, 2, 4}, S_OK, {{3, 3}, {0, 0}}},
        {"run past the row's end is cut", 8, 3, 2, {5, 1, 0, 0, 1, 2, 0, 1}, S_OK, {{1, 1, 1}, {2, 0, 0}}},
        {"absolute run past the row's end", 8, 2, 1, {0, 3, 1, 2, 3, 0, 0, 1}, S_OK, {{1, 2}}},
        {"delta past the row's end", 8, 2, 2, {0, 2, 200, 0, 4, 9, 0, 0, 1, 3, 0, 1}, S_OK, {{0, 0}, {3, 0}}},
        {"delta past the top ends the image", 8, 2, 2, {1, 1, 0, 2, 0, 9, 4, 4}, S_OK, {{1, 0}, {0, 0}}},
        {"end of line past the top", 8, 1, 1, {1, 2, 0, 0, 5, 5}, S_OK, {{2}}},
        {"a run of 16 fills a row of 16 to its end, the image's end", 8, 16, 1, {16, 4, 0, 1}, S_OK, {Bytes(16, 4)}},
        {"short runs in a wide row, the rest left 0", 8, 20, 2, {1, 5, 2, 6, 0, 0, 1, 7, 0, 1}, S_OK,
         {{5, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"4-bit run alternates nibbles", 4, 5, 1, {5, 0x12, 0, 1}, S_OK, {{1, 2, 1, 2, 1}}},
        {"4-bit absolute run, padded", 4, 5, 1, {0, 5, 0x34, 0x56, 0x70, 0, 0, 1}, S_OK, {{3, 4, 5, 6, 7}}},
        {"4-bit run after an odd start", 4, 4, 1, {1, 0x90, 3, 0xAB, 0, 1}, S_OK, {{9, 10, 11, 10}}},
        {"4-bit run cut at an odd width", 4, 3, 1, {9, 0xCD, 0, 1}, S_OK, {{12, 13, 12}}},
        {"data end between codes", 8, 2, 2, {2, 1, 0, 0}, AVIERR_FILEREAD, {}},
        {"data end in a code", 8, 2, 1, {2}, AVIERR_FILEREAD, {}},
        {"data end in a delta", 8, 2, 1, {0, 2, 1}, AVIERR_FILEREAD, {}},
        {"data end in an absolute run", 8, 4, 1, {0, 4, 1, 2, 3}, AVIERR_FILEREAD, {}},
        {"absolute run's pad byte missing", 8, 4, 1, {0, 3, 1, 2, 3}, AVIERR_FILEREAD, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT hr;
        std::vector<Bytes> rows = DecodeRle(c.data, c.cBits, c.cx, c.cy, &hr);
        EXPECT_EQ(hr, c.hr);
        // After an error only the result code is compared here, which is why those cases list no
        // rows.
        if (c.hr == S_OK) {
            EXPECT_EQ(rows, c.rows);
        }
    }
}

// What the codes mean, pixel by pixel: the model the decoder is held to.
std::vector<Bytes> ModelRle(const Bytes& d, UINT cBits, DWORD cx, DWORD cy, HRESULT* phr)
{
    std::vector<Bytes> rows(cy, Bytes(cx, 0));
    DWORD x = 0, y = 0;
    size_t i = 0;
    auto nibble = [&](const uint8_t* pb, DWORD k) { return uint8_t(k % 2 == 0 ? pb[k / 2] >> 4 : pb[k / 2] & 15); };
    // Pixels past the row's end are dropped and x stays at cx. The row index needs no check,
    // because y changes only between codes and the loop condition looks at it again before the
    // next one.
    auto put = [&](uint8_t v) {
        if (x < cx)
            rows[y][x++] = v;
    };
    *phr = S_OK;
    while (y < cy) {
        if (d.size() - i < 2) {
            *phr = AVIERR_FILEREAD;
            break;
        }
        uint8_t n = d[i], v = d[i + 1];
        i += 2;
        if (n != 0) {
            for (DWORD k = 0; k < n; k++)
                put(cBits == 8 ? v : uint8_t(k % 2 == 0 ? v >> 4 : v & 15));
        } else if (v == 0) {
            x = 0, y++;
        } else if (v == 1) {
            break;
        } else if (v == 2) {
            if (d.size() - i < 2) {
                *phr = AVIERR_FILEREAD;
                break;
            }
            // The order matters: both offsets are read before i moves past them. x is held at cx,
            // so after a move past the right edge the row takes no more pixels, though the codes
            // are still read.
            x = std::min<DWORD>(x + d[i], cx), y += d[i + 1], i += 2;
        } else {
            // Bytes of the absolute run with its padding: at 4 bits v = 5 gives 3, then 4. The
            // check below includes the pad byte and comes before any pixel is put, so a run that
            // is cut short leaves none of its pixels.
            size_t cb = cBits == 8 ? v : (v + 1u) / 2;
            cb += cb % 2;
            if (d.size() - i < cb) {
                *phr = AVIERR_FILEREAD;
                break;
            }
            for (DWORD k = 0; k < v; k++)
                put(cBits == 8 ? d[i + k] : nibble(&d[i], k));
            i += cb;
        }
    }
    return rows;
}

// Codes as noisy frames give them (mostly runs of a pixel or a few, some absolute runs), with
// ends of line, moves and runs that pass the row's end, over rows wide enough for 16-byte stores;
// every prefix of them too, so that the data end after any code. Pixels no code reaches must stay
// 0 even where a longer store passed over them.
TEST(BmpRle, MatchesThePixelModelOnWideRows)
{
    // A fixed seed, and a generator whose sequence the C++ standard defines, so a failure can be
    // repeated.
    std::mt19937 rng(20);
    for (UINT cBits : {4u, 8u})
        for (DWORD cx : {16u, 17u, 31u, 40u, 77u}) {
            Bytes data;
            for (int i = 0; i < 400; i++) {
                // Of 100 draws on average 55 are runs of 1 to 4, 20 runs of 5 to 34, 10 absolute
                // runs, 8 ends of line and 7 moves of up to 19 right and 1 up.
                uint32_t r = rng() % 100;
                uint8_t v = uint8_t(rng());
                if (r < 55)
                    data.insert(data.end(), {uint8_t(1 + rng() % 4), v});
                else if (r < 75)
                    data.insert(data.end(), {uint8_t(5 + rng() % 30), v});
                else if (r < 85) {
                    // At least 3, because 0, 1 and 2 after a zero byte mean end of line, end of
                    // bitmap and move.
                    uint8_t c = uint8_t(3 + rng() % 25);
                    data.insert(data.end(), {0, c});
                    for (DWORD k = 0, cb = cBits == 8 ? c : (c + 1u) / 2; k < cb + cb % 2; k++)
                        data.push_back(uint8_t(rng()));
                } else if (r < 93)
                    data.insert(data.end(), {0, 0});
                else
                    data.insert(data.end(), {0, 2, uint8_t(rng() % 20), uint8_t(rng() % 2)});
            }
            data.insert(data.end(), {0, 1});
            // The steps are 1, 2, 4 and 3 in turn, giving lengths 0, 1, 3, 7, 10, 11 and so on, so
            // the data end inside codes as well as between them.
            for (size_t cb = 0; cb <= data.size(); cb += 1 + cb % 5) {
                SCOPED_TRACE(testing::Message() << cBits << " bits, " << cx << " wide, " << cb << " bytes");
                Bytes part(data.begin(), data.begin() + long(cb));
                HRESULT hr, hrModel;
                std::vector<Bytes> rows = DecodeRle(part, cBits, cx, 40, &hr);
                // Rows are compared even when the data end early, so the decoder must also match
                // the model in what it has written before an error.
                ASSERT_EQ(rows, ModelRle(part, cBits, cx, 40, &hrModel));
                ASSERT_EQ(hr, hrModel);
            }
        }
}

// Whatever the codes, no byte outside the rows changes: every prefix of long runs, moves and
// absolute runs over a tiny image.
TEST(BmpRle, HostileCodesStayInsideTheRows)
{
    // Each round adds a long run, a move and the start of an absolute run, 8 bytes in all. No
    // pixels are supplied for the absolute run, so it swallows the codes that follow, and the
    // reading falls out of step with the way the data were laid down.
    Bytes data;
    for (int i = 0; i < 40; i++)
        data.insert(data.end(), {uint8_t(255 - i), uint8_t(i * 37), 0, 2, uint8_t(i * 50), uint8_t(i % 3), 0,
                                 uint8_t(3 + i % 250)});
    data.resize(data.size() + 300, 0x5A);
    // Steps of 7 against groups of 8 bytes put the cuts at every position within a group. The
    // width of 3 leaves a pad byte at 8 bits and an unused nibble at 4.
    for (UINT cBits : {4u, 8u})
        for (size_t cb = 0; cb <= data.size(); cb += 7) {
            HRESULT hr;
            // The pixels are ignored: the checks that matter are those DecodeRle makes itself, on
            // the padding and on the 16 bytes after the rows.
            DecodeRle(Bytes(data.begin(), data.begin() + long(cb)), cBits, 3, 2, &hr);
            EXPECT_TRUE(hr == S_OK || hr == AVIERR_FILEREAD);
        }
}

}  // namespace
