// Counters and fault injection of the native layer, for tests and fuzzers only.
// They let a test prove that every path of a reader or writer closes its files and frees its blocks.
#pragma once

#include "win_types.h"

// Files and memory streams opened through mmioOpenA and not yet closed.
LONG PlatformOpenFileCount();

// Global memory blocks allocated and not yet freed.
LONG PlatformLiveBlockCount();

// After n more successful GlobalAlloc/GlobalReAlloc calls, every further one fails until reset with -1.
void PlatformFailAllocationsAfter(LONG n);

// The largest single block GlobalAlloc grants: no 32-bit process could hold more, so an absurd
// header fails with an allocation error instead of exhausting the machine.
constexpr SIZE_T kPlatformMaxBlockBytes = SIZE_T(1) << 30;
