// Shared helpers for the native tests: temporary folders, fixtures built from bytes, a bare
// handler object whose cache a reader can fill, and checks that nothing was left open.
#pragma once

#include "codecs/codecs.h"
#include "core/image_sequence.h"
#include "platform/posix/instrument.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// A fresh folder under the system's temporary folder, removed with everything in it.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFileBytes(const std::string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
// The 64-bit FNV-1a hash of the bytes, for tests that pin a writer's files.
uint64_t Fnv1a(const Bytes& b);

// Little-endian pieces for building fixtures.
void PutWord(Bytes* pb, uint16_t w);
void PutDword(Bytes* pb, uint32_t dw);

// UTF-8 to a null-terminated wide string.
std::u16string Widen(const std::string& s);

// Runs a shell command; its exit status (or -1).
int RunCommand(const std::string& command);
// Runs a shell command and returns what it wrote to standard output.
std::string CommandOutput(const std::string& command);

// A handler object whose fields a reader or writer can use directly, without COM: empty cache,
// no pattern. Frees its cache blocks when it goes.
class CTestSequence {
public:
    CTestSequence();
    ~CTestSequence();
    CImageSequence* Get() { return &m_seq; }
    CImageSequence* operator->() { return &m_seq; }
    CFrameCache* Frame() { return &m_seq.m_frame; }

    // Blocks the frame holds (0 to 3), for leak counts.
    LONG CacheBlocks() const;
    // The cached header and rows.
    const BITMAPINFOHEADER& Header() const { return *m_seq.m_frame.m_lpFormat; }
    const RGBQUAD* Colors() const;
    Bytes Bits() const;
    // Puts a format in the format block, as SetFormat does.
    void SetFormat(const Bytes& format);

private:
    CImageSequence m_seq{};
};

// Runs f once on each vector level the processor has, the baseline first, with a trace of the
// level; every level is allowed again afterwards.
void ForEachVectorLevel(const std::function<void()>& f);

// Hands the bytes to a reader through a read-only memory stream, as LoadFrame would hand a file.
HRESULT ReadFromBytes(CTestSequence* pseq, FrameReader reader, const Bytes& bytes);
// Runs a writer on a new file at path with the sequence's format; flushes on success, closes always.
HRESULT WriteToFile(CTestSequence* pseq, FrameWriter writer, const std::string& path, const Bytes& bits);

// Runs a writer on an empty file at path opened for reading, so that every write fails; the
// writer's result (AVIERR_FILEOPEN if the file cannot be had). The file is closed either way.
HRESULT WriteToUnwritableFile(CTestSequence* pseq, FrameWriter writer, const std::string& path, const Bytes& bits);

// Counts of open files and live blocks, to prove a call left nothing behind but the cache.
struct ResourceSnapshot {
    LONG cFiles;
    LONG cBlocks;
};
ResourceSnapshot TakeSnapshot();
// Fails the current test when files or blocks beyond the sequence's cache outlive the snapshot.
void ExpectNoLeaks(const ResourceSnapshot& before, const CTestSequence& seq);

// Runs a writer under format on a new file named pszName in a folder of its own, checks that
// nothing but the cache outlives the call, and returns the writer's result.
HRESULT WriteUnderFormat(FrameWriter writer, const Bytes& format, const Bytes& bits, const char* pszName);
// Checks that a writer whose writes all fail returns AVIERR_FILEWRITE and leaves nothing open or
// allocated, for a small frame of 8 and of 24 bits.
void ExpectFailedWritesCleanUp(FrameWriter writer, const char* pszName);

// A BMP file: the 14-byte file header (bfOffBits right after the table unless cbGap says more),
// the info header as given (biSize bytes of it, zero-filled past 40; only 40 when biSize passes
// 4096), the colour table bytes, a
// gap of cbGap bytes, and the rows.
Bytes BuildBmpFile(const BITMAPINFOHEADER& bih, const Bytes& colors, const Bytes& rows, uint32_t cbGap = 0);
// An info header for an uncompressed bitmap; biSizeImage and biClrUsed left 0.
BITMAPINFOHEADER MakeInfoHeader(LONG width, LONG height, WORD bitCount);
// The 40 bytes of an info header, as a format block without colours.
Bytes HeaderBytes(const BITMAPINFOHEADER& bih);
// A format block: the header in max(biSize, 40) bytes (zero past 40), then cEntries colour entries
// color(0), color(1) ... biSize bytes in.
Bytes BuildFormatBlock(const BITMAPINFOHEADER& bih, int cEntries, RGBQUAD (*color)(int));
// Entry i of the colour tables the PCX and Targa tests hand the writers; the reserved byte is set,
// so that a writer that carries it is caught.
RGBQUAD FrameColor(int i);
// An 8-, 16- or 24-bit format of MakeInfoHeader with biClrUsed, biCompression and cEntries
// entries of FrameColor.
Bytes FrameFormat(LONG cx, LONG cy, WORD wBitCount, DWORD cClrUsed, int cEntries, DWORD dwCompression = BI_RGB);
// Bytes of one DIB row, pad included.
size_t DibStride(LONG cx, WORD wBitCount);
// The cy rows of a bottom-up frame in top-down order (or back).
Bytes Flipped(const Bytes& rows, LONG cy);
// Whether two colour entries agree in all four bytes.
bool SameColor(const RGBQUAD& a, const RGBQUAD& b);

// Points the sequence at the numbered run of files path names, as Open would.
void SetPattern(CTestSequence* pseq, const std::string& path);
