// PackBits and Deflate expansion over blocks: output bounded by the caller's block, the same bytes
// however the input is cut into blocks, and every broken or short stream a result code.
#include "codecs/expand.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

// Expands the input fed cbBlock bytes at a time (0: all at once) into cbOut bytes; the bytes made.
Bytes ExpandInBlocks(const Bytes& in, DWORD cbOut, size_t cbBlock, size_t* pcbTaken)
{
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
        EXPECT_TRUE(cbMade == cbOut || iIn == iWas + cb) << "stopped with input and room left";
    }
    for (size_t i = cbOut; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xEE) << "written past the block at " << i;
    out.resize(cbMade);
    *pcbTaken = iIn;
    return out;
}

TEST(PackBits, ExpandsRunsAndLiteralsWithinTheBlock)
{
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
    PackBitsRun run = {};
    const Bytes in = {0xFB, 4, 2, 'p', 'q', 'r'};  // six 4s, then p q r
    const BYTE* pb = in.data();
    BYTE abFirst[4], abSecond[5];
    EXPECT_EQ(ExpandPackBits(&run, &pb, in.data() + in.size(), abFirst, 4), 4u);
    EXPECT_EQ(ExpandPackBits(&run, &pb, in.data() + in.size(), abSecond, 5), 5u);
    EXPECT_EQ(Bytes(abSecond, abSecond + 5), (Bytes{4, 4, 'p', 'q', 'r'}));
    EXPECT_EQ(pb, in.data() + in.size());
}

Bytes Compress(const Bytes& data, int level = 6)
{
    uLongf cb = compressBound(uLong(data.size()));
    Bytes out(cb);
    EXPECT_EQ(compress2(out.data(), &cb, data.data(), uLong(data.size()), level), Z_OK);
    out.resize(cb);
    return out;
}

Bytes Picture(size_t cb)
{
    Bytes b(cb);
    for (size_t i = 0; i < cb; i++)
        b[i] = uint8_t((i * 7) ^ (i >> 5) ^ (i % 13 == 0 ? 0x5A : 0));
    return b;
}

struct InflateResult {
    HRESULT hr;
    HRESULT hrEnd;  // CheckEnd after a full output; E_FAIL when not reached
    Bytes out;
    // The first answer that is not S_OK: what a reader acts on.
    HRESULT Outcome() const { return hr != S_OK ? hr : hrEnd; }
};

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
            do {
                const BYTE* pbRest = in.data() + iIn;
                size_t cbRest = std::min(cbBlock, in.size() - iIn);
                r.hrEnd = inflater.CheckEnd(&pbRest, pbRest + cbRest);
                iIn = size_t(pbRest - in.data());
            } while (r.hrEnd == S_FALSE && iIn < in.size());
            break;
        }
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
    Bytes badSum = z;
    badSum.back() ^= 1;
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
        ASSERT_LT(cFail, 10);
    }
}

}  // namespace
