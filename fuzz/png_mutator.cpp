// The read target's mutator. Each PNG chunk carries a CRC and the image data a zlib stream with a
// checksum of its own, so bytes changed at random almost never get past the first chunk and the
// decoder behind it is hardly reached. A PNG input is therefore changed in one of three ways, and
// made consistent again after: its inflated image data changed and deflated anew, one chunk's body
// changed, or any of its bytes; the CRCs of all the chunks are then computed again. Every other
// input takes libFuzzer's own mutations.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* pb, size_t cb, size_t cbMax);

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkFrame = 12;                  // length, type and CRC around a chunk's data
constexpr size_t kMostInflated = size_t(1) << 20;  // image data inflated for a change, at most

struct Chunk {
    char type[4];
    Bytes data;
};

uint32_t BigEndian32(const uint8_t* pb) { return uint32_t(pb[0]) << 24 | uint32_t(pb[1]) << 16 | uint32_t(pb[2]) << 8 | pb[3]; }

void PutBigEndian32(Bytes* pout, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        pout->push_back(uint8_t(v >> shift));
}

// The chunks of a PNG file, as far as they are whole; the bytes after the last whole one in *ptail.
std::vector<Chunk> SplitChunks(const uint8_t* pb, size_t cb, Bytes* ptail)
{
    std::vector<Chunk> chunks;
    size_t at = sizeof kPngSignature;
    while (cb - at >= kChunkFrame) {
        uint32_t cbData = BigEndian32(pb + at);
        if (cbData > cb - at - kChunkFrame)
            break;
        Chunk c;
        memcpy(c.type, pb + at + 4, 4);
        c.data.assign(pb + at + 8, pb + at + 8 + cbData);
        chunks.push_back(c);
        at += kChunkFrame + cbData;
    }
    ptail->assign(pb + at, pb + cb);
    return chunks;
}

Bytes JoinChunks(const std::vector<Chunk>& chunks, const Bytes& tail)
{
    Bytes out(kPngSignature, kPngSignature + sizeof kPngSignature);
    for (const Chunk& c : chunks) {
        PutBigEndian32(&out, uint32_t(c.data.size()));
        out.insert(out.end(), c.type, c.type + 4);
        out.insert(out.end(), c.data.begin(), c.data.end());
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.type), 4);
        crc = crc32(crc, c.data.data(), uInt(c.data.size()));
        PutBigEndian32(&out, uint32_t(crc));
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

bool IsImageData(const Chunk& c) { return memcmp(c.type, "IDAT", 4) == 0; }

// The image data of all the IDAT chunks inflated (as far as they go), changed, and deflated into
// the first IDAT chunk; the others dropped.
bool MutateImageData(std::vector<Chunk>* pchunks, size_t cbMax)
{
    Bytes deflated;
    size_t iFirst = pchunks->size();
    for (size_t i = 0; i < pchunks->size(); i++)
        if (IsImageData((*pchunks)[i])) {
            iFirst = iFirst < i ? iFirst : i;
            deflated.insert(deflated.end(), (*pchunks)[i].data.begin(), (*pchunks)[i].data.end());
        }
    if (iFirst == pchunks->size())
        return false;
    Bytes raw(kMostInflated);
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = deflated.data();
    z.avail_in = uInt(deflated.size());
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size() / 2);  // room left for the change to grow the data
    inflate(&z, Z_SYNC_FLUSH);
    size_t cbRaw = raw.size() / 2 - z.avail_out;
    inflateEnd(&z);
    cbRaw = LLVMFuzzerMutate(raw.data(), cbRaw, raw.size());
    uLongf cbOut = compressBound(uLong(cbRaw));
    Bytes out(cbOut);
    if (compress2(out.data(), &cbOut, raw.data(), uLong(cbRaw), Z_BEST_SPEED) != Z_OK || cbOut > cbMax)
        return false;
    out.resize(cbOut);
    (*pchunks)[iFirst].data = out;
    std::vector<Chunk> kept;
    for (size_t i = 0; i < pchunks->size(); i++)
        if (i == iFirst || !IsImageData((*pchunks)[i]))
            kept.push_back((*pchunks)[i]);
    *pchunks = kept;
    return true;
}

void MutateChunkBody(Chunk* pc)
{
    size_t cb = pc->data.size();
    pc->data.resize(cb * 2 + 16);
    pc->data.resize(LLVMFuzzerMutate(pc->data.data(), cb, pc->data.size()));
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* pb, size_t cb, size_t cbMax, unsigned int uSeed)
{
    if (cb < sizeof kPngSignature || memcmp(pb, kPngSignature, sizeof kPngSignature) != 0)
        return LLVMFuzzerMutate(pb, cb, cbMax);
    Bytes tail;
    std::vector<Chunk> chunks;
    switch (uSeed % 3) {
    case 0:
        chunks = SplitChunks(pb, cb, &tail);
        if (!MutateImageData(&chunks, cbMax))
            return LLVMFuzzerMutate(pb, cb, cbMax);
        break;
    case 1:
        chunks = SplitChunks(pb, cb, &tail);
        if (chunks.empty())
            return LLVMFuzzerMutate(pb, cb, cbMax);
        MutateChunkBody(&chunks[(uSeed / 3) % chunks.size()]);
        break;
    default:
        cb = LLVMFuzzerMutate(pb, cb, cbMax);
        if (cb < sizeof kPngSignature || memcmp(pb, kPngSignature, sizeof kPngSignature) != 0)
            return cb;
        chunks = SplitChunks(pb, cb, &tail);
        break;
    }
    Bytes out = JoinChunks(chunks, tail);
    if (out.size() > cbMax)
        return LLVMFuzzerMutate(pb, cb, cbMax);
    memcpy(pb, out.data(), out.size());
    return out.size();
}
