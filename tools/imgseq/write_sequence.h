// Writing a new sequence through the handler, frame after frame, from any source of frames: the
// destination checked first, a progress bar on the way, the older files left behind told after.
#pragma once

#include "command_line.h"
#include "frame_names.h"
#include "host.h"

#include <functional>
#include <string>
#include <vector>

// Frame n of the source, its packed-DIB format and rows; false when it failed (and was reported).
typedef std::function<bool(long n, ByteVector* pFormat, ByteVector* pBits)> FrameSource;

struct SequenceWrite {
    FrameNames dst;
    long cFrames = 0;
    AVISTREAMINFOW info = {};            // the new stream's rate and scale
    std::vector<std::string> sources;  // files the source reads, never to be written over
    bool fForce = false;
    bool fQuiet = false;
    std::string label;  // before the progress bar
};

// Checks the destination, writes every frame; the exit status (0 or 1).
int WriteSequence(const SequenceWrite& write, const FrameSource& source);

// The names of a new sequence: a pattern gives each frame the number it had, the first lNumber; a
// frame file numbers them from its own number. False, with *piExit set, for a name that is none.
bool DestinationNames(const CLI::App* pCommand, const std::string& name, long lNumber, FrameNames* pNames,
                      int* piExit);

// Adds -y/--force to a command that writes.
void AddForceOption(CLI::App* pCommand, bool* pfForce);
