// A libFuzzer target: FUZZ_TARGET names the harness (see fuzz_support.h).
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pb, size_t cb)
{
    FuzzOneInput(FUZZ_TARGET, pb, cb);
    return 0;
}
