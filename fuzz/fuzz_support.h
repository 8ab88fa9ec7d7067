// What the fuzz targets and the regression tests share: each target's harness, run on one input,
// checks the promises the handler makes about hostile files and hosts. A broken promise aborts, so
// the fuzzer keeps the input and a replayed regression file fails its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The targets, by name: "read_NAME" for each row of the table of formats (the input is a frame
// file, which LoadFrame decodes with the reader its first bytes choose; the seeds in
// corpus/read_NAME choose that row's) and "write" (the input is a format block, pixels and options
// for SetFormat and Write).
struct FuzzTarget {
    std::string name;
    void (*pfnRun)(const uint8_t* pb, size_t cb);
};
const std::vector<FuzzTarget>& FuzzTargets();

// Runs one input through the named target's harness ("read" is every reader target's); false for
// an unknown name.
bool FuzzOneInput(const char* pszTarget, const uint8_t* pb, size_t cb);

// Decodes the bytes as frame 0 of a sequence, as LoadFrame reads a frame file from disk, and checks
// what every reader owes its caller: a result code, no file left open, no block beyond the cache,
// a cache that keeps its rules, and on success a complete packed DIB that decodes the same a second
// time into the grown blocks; then the same frame read as a host does, its format first (plain rows
// may stay in the file) and its rows into a buffer of their size, which must give the same pixels
// or, where the decode failed, fail too.
void FuzzLoadFrame(const uint8_t* pb, size_t cb);
