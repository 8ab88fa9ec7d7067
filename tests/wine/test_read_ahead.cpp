// The read-ahead through the real runtime: AVIStreamRead loops in several orders and AVISaveV give
// the same formats, bits, result codes and files with it on and off, and a stream released while
// its workers decode goes cleanly.
#include "host_test.h"

#include <algorithm>

namespace {

const char kSettingsKey[] = "Software\\imgseq";

// Sets the per-user number of frames read ahead (0: off) for sequences opened from now on;
// -1 removes the value, leaving the default.
void SetReadAhead(LONG cFrames) {
    HKEY hkey = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hkey, nullptr) !=
        ERROR_SUCCESS)
        return;
    DWORD dw = DWORD(cFrames);
    if (cFrames < 0)
        RegDeleteValueA(hkey, "ReadAhead");
    else
        RegSetValueExA(hkey, "ReadAhead", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), sizeof dw);
    RegCloseKey(hkey);
}

// The runtime's AVI writer pads the stream name's chunk to an even size with a byte it leaves
// uncleared, so two saves of the same stream can differ there alone: that byte is cleared.
void ClearStreamNamePad(Bytes* pb) {
    static const char kStrn[] = "strn";
    auto it = std::search(pb->begin(), pb->end(), kStrn, kStrn + 4);
    if (pb->end() - it < 8)
        return;
    size_t at = size_t(it - pb->begin()) + 8;
    size_t cb = size_t((*pb)[at - 4]) | size_t((*pb)[at - 3]) << 8 | size_t((*pb)[at - 2]) << 16 |
                size_t((*pb)[at - 1]) << 24;
    size_t end = at + cb + (cb & 1);
    if (end > pb->size())
        return;
    size_t pad = at;
    while (pad < end && (*pb)[pad] != 0)
        ++pad;
    for (++pad; pad < end; ++pad)  // past the name's terminator
        (*pb)[pad] = 0;
}

// Frames of several depths and sizes, so that the format changes along the sequence, and a file
// in the middle that no reader takes.
void WriteMixedSequence(const std::string& folder, int cFrames) {
    MakeFolder(folder);
    static const WORD s_awBits[] = {24, 8, 24, 4, 1, 24, 8};
    for (int i = 0; i < cFrames; ++i) {
        std::string path = WorkPath(folder + "\\m" + std::to_string(1000 + i) + ".bmp");
        if (i == cFrames / 2)
            WriteFileBytes(path, Bytes(64, 0x5A));
        else
            WriteBmpFile(path, MakeFrame(96 + i % 3, 64, s_awBits[i % 7], i + 1));
    }
}

// What a host saw of one frame.
struct Seen {
    HRESULT hrFormat;
    Bytes format;
    HRESULT hrRead;
    Bytes bits;
    bool operator==(const Seen& o) const {
        return hrFormat == o.hrFormat && format == o.format && hrRead == o.hrRead && bits == o.bits;
    }
};

std::vector<Seen> ReadFrames(const std::string& first, const std::vector<LONG>& order) {
    std::vector<Seen> seen;
    PAVISTREAM pstream = nullptr;
    CLSID clsid = CLSID_ImageSequence;
    HRESULT hr = AVIStreamOpenFromFileA(&pstream, WorkPath(first).c_str(), streamtypeVIDEO, 0, OF_READ, &clsid);
    CHECK_EQ(hr, S_OK);
    if (hr != S_OK)
        return seen;
    for (LONG n : order) {
        Seen s;
        LONG cb = 0;
        s.hrFormat = AVIStreamFormatSize(pstream, n, &cb);
        if (s.hrFormat == S_OK && cb > 0) {
            s.format.resize(size_t(cb));
            s.hrFormat = AVIStreamReadFormat(pstream, n, s.format.data(), &cb);
        }
        LONG cbBits = 0;
        s.hrRead = AVIStreamRead(pstream, n, 1, nullptr, 0, &cbBits, nullptr);
        if (s.hrRead == S_OK && cbBits > 0) {
            s.bits.resize(size_t(cbBits));
            s.hrRead = AVIStreamRead(pstream, n, 1, s.bits.data(), cbBits, nullptr, nullptr);
        }
        seen.push_back(s);
    }
    AVIStreamRelease(pstream);
    return seen;
}

HRESULT SaveAvi(const std::string& first, const std::string& avi) {
    PAVISTREAM pstream = nullptr;
    CLSID clsid = CLSID_ImageSequence;
    HRESULT hr = AVIStreamOpenFromFileA(&pstream, WorkPath(first).c_str(), streamtypeVIDEO, 0, OF_READ, &clsid);
    if (hr != S_OK)
        return hr;
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    LPAVICOMPRESSOPTIONS poptions = &options;
    hr = AVISaveVA(WorkPath(avi).c_str(), nullptr, nullptr, 1, &pstream, &poptions);
    AVIStreamRelease(pstream);
    return hr;
}

}  // namespace

HOST_CASE(ReadsGiveTheSameFramesWithReadAheadOnAndOff) {
    const int cFrames = 40;
    WriteMixedSequence("mixed", cFrames);
    std::vector<LONG> inOrder, jumps;
    for (LONG n = 0; n < cFrames; ++n)
        inOrder.push_back(n);
    for (LONG n : {0, 1, 2, 3, 4, 12, 13, 14, 16, 18, 19, 20, 21, 6, 7, 8, 38, 39, 0, 1, 2})
        jumps.push_back(n);
    for (const std::vector<LONG>& order : {inOrder, jumps}) {
        SetReadAhead(0);
        std::vector<Seen> off = ReadFrames("mixed\\m1000.bmp", order);
        CHECK_EQ(off.size(), order.size());
        for (LONG cAhead : {1, 4, 16}) {
            CScope scope(Show(cAhead) + " frames ahead, " + Show(order.size()) + " reads");
            SetReadAhead(cAhead);
            std::vector<Seen> on = ReadFrames("mixed\\m1000.bmp", order);
            CHECK_EQ(on.size(), off.size());
            for (size_t i = 0; i < on.size() && i < off.size(); ++i) {
                CScope at("read " + Show(i) + ", frame " + Show(order[i]));
                CHECK_EQ(on[i].hrFormat, off[i].hrFormat);
                CHECK_EQ(on[i].hrRead, off[i].hrRead);
                CHECK(on[i] == off[i]);
            }
        }
    }
    SetReadAhead(-1);
}

// AVISaveV reads every frame in order: the AVI it writes is the same byte for byte.
HOST_CASE(AviSaveVWritesTheSameFileWithReadAheadOnAndOff) {
    MakeFolder("save");
    for (int i = 0; i < 30; ++i)
        WriteBmpFile(WorkPath("save\\s" + std::to_string(100 + i) + ".bmp"), MakeFrame(160, 90, 24, i + 1));
    SetReadAhead(0);
    CHECK_EQ(SaveAvi("save\\s100.bmp", "off.avi"), S_OK);
    SetReadAhead(4);
    CHECK_EQ(SaveAvi("save\\s100.bmp", "on.avi"), S_OK);
    SetReadAhead(-1);
    Bytes off = ReadFileBytes(WorkPath("off.avi"));
    Bytes on = ReadFileBytes(WorkPath("on.avi"));
    CHECK(off.size() > size_t(30 * 160 * 90 * 3));
    ClearStreamNamePad(&off);
    ClearStreamNamePad(&on);
    CHECK(off == on);
}

// Streams released after a few reads, with their workers busy decoding the frames ahead.
HOST_CASE(AStreamReleasedWhileItsWorkersDecodeGoesCleanly) {
    MakeFolder("busy");
    for (int i = 0; i < 24; ++i)
        WriteBmpFile(WorkPath("busy\\b" + std::to_string(100 + i) + ".bmp"), MakeFrame(640, 360, 24, i + 1));
    SetReadAhead(8);
    for (LONG cRead = 1; cRead <= 6; ++cRead) {
        std::vector<LONG> order;
        for (LONG n = 0; n < cRead; ++n)
            order.push_back(n);
        std::vector<Seen> seen = ReadFrames("busy\\b100.bmp", order);
        CHECK_EQ(seen.size(), order.size());
        for (const Seen& s : seen)
            CHECK_EQ(s.hrRead, S_OK);
    }
    SetReadAhead(-1);
}
