// What every fuzz target shares: a bare handler object whose cache LoadFrame fills from a frame file
// served from memory, and the promises each input is checked against. A broken promise aborts, so
// the fuzzer keeps the input.
#pragma once

#include "codecs/codecs.h"
#include "platform/posix/instrument.h"

#include <cstddef>
#include <cstdint>

// Stops the run with a message when a promise is broken.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : FuzzFail(#cond, __FILE__, __LINE__))
[[noreturn]] void FuzzFail(const char* pszWhat, const char* pszFile, int iLine);

// Decodes the bytes as frame 0 of a sequence, exactly as LoadFrame reads a frame file from disk, and
// checks what every reader owes its caller: a result code, no file left open, no block beyond the
// cache, a cache that keeps its rules, and on success a complete packed DIB whose every byte is
// there. A successful frame is decoded a second time into the grown blocks and must come out the same.
void FuzzLoadFrame(const uint8_t* pb, size_t cb);
