// One fuzz target per reader: the input is a frame file whose first bytes are set so that LoadFrame
// hands it to that reader (FUZZ_READER names it); everything else is the fuzzer's.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

[[maybe_unused]] void SelectBmp(std::vector<uint8_t>& b)
{
    b[0] = 'B';
    b[1] = 'M';
}

[[maybe_unused]] void SelectPcx(std::vector<uint8_t>& b) { b[0] = 0x0A; }

[[maybe_unused]] void SelectTiff(std::vector<uint8_t>& b)
{
    if ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))
        return;
    b[0] = b[1] = (b[0] & 1) ? 'M' : 'I';
}

// "GIF" at the start, or behind a 128-byte header whose first bytes select no other reader.
[[maybe_unused]] void SelectGif(std::vector<uint8_t>& b)
{
    if (b[0] == 0 && b.size() >= 131) {
        b[2] = 0;
        memcpy(&b[128], "GIF", 3);
    } else {
        memcpy(&b[0], "GIF", 3);
    }
}

[[maybe_unused]] void SelectTga(std::vector<uint8_t>& b)
{
    static const uint8_t s_aTypes[] = {1, 2, 3, 9, 10, 11};
    if (b[0] == 0x0A)
        b[0] = 0;  // an ID length of 10 would select the PCX reader
    if (b[1] >= 2 && b[1] < 0x80)
        b[1] &= 1;
    bool fType = false;
    for (uint8_t t : s_aTypes)
        fType = fType || b[2] == t;
    if (!fType)
        b[2] = s_aTypes[b[2] % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pb, size_t cb)
{
    std::vector<uint8_t> file(pb, pb + cb);
    if (file.size() >= 4)
        FUZZ_READER(file);
    FuzzLoadFrame(file.data(), file.size());
    return 0;
}
