// Reading a sequence as a host does, frame after frame in a given order, with the read-ahead set as
// asked, and recording everything the host sees: so that runs with it on and off can be compared.
#pragma once

#include "core/image_sequence.h"
#include "tests/support/test_support.h"

#include <ostream>
#include <string>
#include <vector>

// What the host got for one frame: ReadFormat's and Read's results and bytes.
struct HostFrame {
    LONG n;
    HRESULT hrFormat;
    Bytes format;
    HRESULT hrRead;
    Bytes bits;
};

inline bool operator==(const HostFrame& a, const HostFrame& b)
{
    return a.n == b.n && a.hrFormat == b.hrFormat && a.format == b.format && a.hrRead == b.hrRead && a.bits == b.bits;
}

inline std::ostream& operator<<(std::ostream& os, const HostFrame& f)
{
    return os << "frame " << f.n << ": format 0x" << std::hex << unsigned(f.hrFormat) << " (" << std::dec
              << f.format.size() << " bytes), read 0x" << std::hex << unsigned(f.hrRead) << " (" << std::dec
              << f.bits.size() << " bytes, hash " << Fnv1a(f.bits) << ")";
}

// Sets the per-user read-ahead values (cFrames 0: off) for objects loaded from now on.
void SetReadAhead(DWORD cFrames, DWORD cMegabytes = kReadAheadDefaultMegabytes);

// What a run saw: the frames, and the most read-ahead threads alive at a time.
struct HostRun {
    HRESULT hrLoad;
    std::vector<HostFrame> frames;
    LONG cMostThreads;
};

// Opens the sequence of path for reading with the read-ahead set to cFrames and cMegabytes, then reads the frames
// of order in turn (each with ReadFormat, then Read, asking each size first) and releases it. With
// fSettle each read waits first for the workers to have done what they can, so that the frames
// ahead are ready; without, reads race the workers.
HostRun ReadInOrder(const std::string& path, DWORD cFrames, const std::vector<LONG>& order, bool fSettle = true,
                    DWORD cMegabytes = kReadAheadDefaultMegabytes);

// 0, 1, ..., c - 1.
std::vector<LONG> FramesInOrder(LONG c);
