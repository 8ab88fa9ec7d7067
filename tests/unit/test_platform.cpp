// The native platform layer: buffered files, memory streams and global blocks behave as the
// handler relies on.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

HMMIO OpenRead(const std::string& path)
{
    std::string name = path;
    return mmioOpenA(&name[0], nullptr, MMIO_READ);
}

HMMIO OpenCreate(const std::string& path)
{
    std::string name = path;
    return mmioOpenA(&name[0], nullptr, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_WRITE);
}

}  // namespace

TEST(Mmio, ReadsSeeksAndWritesThroughTheBuffer)
{
    CTempDir dir;
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + (i >> 8));
    WriteFileBytes(dir.File("a.bin"), data);

    HMMIO h = OpenRead(dir.File("a.bin"));
    ASSERT_NE(h, nullptr);
    char b = 0;
    for (int i = 0; i < 70000; i++) {  // one-byte reads across a buffer boundary
        ASSERT_EQ(mmioRead(h, &b, 1), 1);
        ASSERT_EQ(uint8_t(b), data[size_t(i)]);
    }
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 70000);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 200000);
    EXPECT_EQ(mmioSeek(h, 10, SEEK_END), 199990);  // counts back from the end
    EXPECT_EQ(mmioSeek(h, 5, SEEK_SET), 5);
    std::vector<char> big(150000);
    ASSERT_EQ(mmioRead(h, big.data(), LONG(big.size())), 150000);
    EXPECT_EQ(uint8_t(big[0]), data[5]);
    EXPECT_EQ(uint8_t(big[149999]), data[150004]);
    EXPECT_EQ(mmioRead(h, big.data(), LONG(big.size())), 200000 - 150005);  // short at the end
    EXPECT_EQ(mmioRead(h, big.data(), 10), 0);
    EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), -1);
    EXPECT_EQ(mmioClose(h, 0), 0u);

    HMMIO w = OpenCreate(dir.File("b.bin"));
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < data.size(); i += 3)
        ASSERT_EQ(mmioWrite(w, reinterpret_cast<const char*>(&data[i]), LONG(std::min<size_t>(3, data.size() - i))),
                  LONG(std::min<size_t>(3, data.size() - i)));
    EXPECT_EQ(mmioSeek(w, 0, SEEK_SET), 0);  // back-patch the first bytes
    EXPECT_EQ(mmioWrite(w, "XY", 2), 2);
    EXPECT_EQ(mmioFlush(w, 0), 0u);
    EXPECT_EQ(mmioClose(w, 0), 0u);
    Bytes back = ReadFileBytes(dir.File("b.bin"));
    data[0] = 'X';
    data[1] = 'Y';
    EXPECT_EQ(back, data);
}

// A write larger than the buffer lands after the bytes still pending, and before later ones, on a
// disk file and on one of the table, from a source at any offset to its file position (some go
// through the buffer).
TEST(Mmio, LargeWritesLandBetweenBufferedOnes)
{
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + (i >> 8));
    CTempDir dir;
    PlatformAddMemoryFolder("/mmio-test/");
    for (const std::string& path : {dir.File("c.bin"), std::string("/mmio-test/c.bin")}) {
        for (size_t iShift : {0, 1, 17, 31, 32, 63, 64, 100, 4095}) {
            SCOPED_TRACE(path + " from " + std::to_string(iShift));
            Bytes middle(150000 + 4096);  // the large write's bytes, iShift bytes into a block of their own
            std::copy(data.begin() + 10, data.begin() + 150010, middle.begin() + long(iShift));
            HMMIO w = OpenCreate(path);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(mmioWrite(w, reinterpret_cast<const char*>(&data[0]), 10), 10);
            EXPECT_EQ(mmioWrite(w, reinterpret_cast<const char*>(&middle[iShift]), 150000), 150000);
            EXPECT_EQ(mmioSeek(w, 0, SEEK_CUR), 150010);
            EXPECT_EQ(mmioWrite(w, reinterpret_cast<const char*>(&data[150010]), 49990), 49990);
            EXPECT_EQ(mmioClose(w, 0), 0u);
            LONG cb = 0;
            const BYTE* pb = PlatformMemoryFileBytes(path.c_str(), &cb);
            EXPECT_EQ(pb != nullptr ? Bytes(pb, pb + cb) : ReadFileBytes(path), data);
        }
    }
    PlatformClearMemoryFiles();
}

// A read larger than the buffer brings the bytes at the position, into memory at any offset to the
// file position (some go through the buffer), and leaves the position after them.
TEST(Mmio, LargeReadsLandAtAnyOffset)
{
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 11 + (i >> 8));
    CTempDir dir;
    WriteFileBytes(dir.File("e.bin"), data);
    for (size_t iShift : {0, 1, 17, 31, 32, 63, 64, 100, 4095}) {
        SCOPED_TRACE(iShift);
        std::vector<char> raw(150000 + 3 * 4096);
        char* pcPage = raw.data() + (4096 - reinterpret_cast<uintptr_t>(raw.data()) % 4096);
        HMMIO h = OpenRead(dir.File("e.bin"));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mmioRead(h, pcPage, 10), 10);
        EXPECT_EQ(mmioRead(h, pcPage + iShift, 150000), 150000);
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 150010);
        EXPECT_TRUE(std::equal(pcPage + iShift, pcPage + iShift + 150000, data.begin() + 10,
                               [](char c, uint8_t b) { return uint8_t(c) == b; }));
        EXPECT_EQ(mmioRead(h, pcPage, 60000), 49990);  // short at the end
        mmioClose(h, 0);
    }
}

// Reads after seeks land on the bytes at the position, whatever the buffer held before: forward past
// the bytes held, back before them, to the end and back, on a disk file and on one of the table.
TEST(Mmio, ReadsTheBytesAtEverySeekPosition)
{
    struct Step {
        LONG lOffset;
        int iOrigin;
        LONG lPos;  // where the seek lands
        LONG cb;    // then read
        LONG cbGot;
    };
    const Step aSteps[] = {
        {0, SEEK_SET, 0, 4, 4},          {5000, SEEK_SET, 5000, 10, 10},  // past the first fill
        {100, SEEK_SET, 100, 8000, 8000}, {0, SEEK_END, 100000, 1, 0},    // across fills; at the end
        {8090, SEEK_SET, 8090, 20, 20},  {-40, SEEK_CUR, 8070, 70000, 70000},
        {30, SEEK_END, 99970, 100, 30},  {150000, SEEK_SET, 150000, 4, 0},  // short; past the end
        {4095, SEEK_SET, 4095, 2, 2},    {1, SEEK_SET, 1, 99999, 99999},
    };
    CTempDir dir;
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13 + (i >> 9));
    WriteFileBytes(dir.File("d.bin"), data);
    PlatformAddMemoryFolder("/mmio-test/");
    PlatformAddMemoryFile("/mmio-test/d.bin", data.data(), LONG(data.size()));
    for (const std::string& path : {dir.File("d.bin"), std::string("/mmio-test/d.bin")}) {
        HMMIO h = OpenRead(path);
        ASSERT_NE(h, nullptr) << path;
        for (const Step& step : aSteps) {
            SCOPED_TRACE(path + " at " + std::to_string(step.lPos));
            ASSERT_EQ(mmioSeek(h, step.lOffset, step.iOrigin), step.lPos);
            std::vector<char> out(size_t(step.cb) + 1);
            ASSERT_EQ(mmioRead(h, out.data(), step.cb), step.cbGot);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + step.cbGot, data.begin() + step.lPos,
                                   [](char c, uint8_t b) { return uint8_t(c) == b; }));
            EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), step.lPos + step.cbGot);
        }
        mmioClose(h, 0);
    }
    PlatformClearMemoryFiles();
}

TEST(Mmio, RefusesMissingFilesAndDirectories)
{
    CTempDir dir;
    EXPECT_EQ(OpenRead(dir.File("missing")), nullptr);
    EXPECT_EQ(OpenRead(dir.Path()), nullptr);
    EXPECT_EQ(GetFileAttributesA(dir.Path().c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesA(dir.File("missing").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Mmio, MemoryStreamIsReadOnlyAndDoesNotGrow)
{
    char block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MMIOINFO info = {};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = block;
    info.cchBuffer = 10;
    LONG cOpen = PlatformOpenFileCount();
    HMMIO h = mmioOpenA(nullptr, &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PlatformOpenFileCount(), cOpen + 1);
    char out[16];
    EXPECT_EQ(mmioSeek(h, 7, SEEK_SET), 7);
    EXPECT_EQ(mmioRead(h, out, 16), 3);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 10);
    EXPECT_EQ(mmioSeek(h, 11, SEEK_SET), -1);
    EXPECT_NE(mmioWrite(h, out, 1), 1);
    mmioClose(h, 0);
    EXPECT_EQ(PlatformOpenFileCount(), cOpen);
}

TEST(GlobalMemory, BlocksGrowKeepingTheirBytesAndAreFoundFromThePointer)
{
    LONG cBlocks = PlatformLiveBlockCount();
    BYTE* p = static_cast<BYTE*>(AllocLockedBlock(GMEM_MOVEABLE, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);  // file reads into blocks stay fast
    memcpy(p, "abcd", 4);
    HGLOBAL h = GlobalHandle(p);
    GlobalUnlock(h);
    h = GlobalReAlloc(h, 100000, GMEM_ZEROINIT);
    ASSERT_NE(h, nullptr);
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(memcmp(p, "abcd", 4), 0);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[99999], 0);
    FreeLockedBlock(p);
    EXPECT_EQ(PlatformLiveBlockCount(), cBlocks);

    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, kPlatformMaxBlockBytes + 1), nullptr);  // absurd sizes refused
    EXPECT_EQ(AllocLockedBlock(GMEM_MOVEABLE, 0), nullptr);  // a discarded block does not lock
    PlatformFailAllocationsAfter(1);
    LPVOID pOk = AllocLockedBlock(GMEM_ZEROINIT, 8);
    EXPECT_NE(pOk, nullptr);
    EXPECT_EQ(AllocLockedBlock(GMEM_ZEROINIT, 8), nullptr);
    PlatformFailAllocationsAfter(-1);
    FreeLockedBlock(pOk);
    EXPECT_EQ(PlatformLiveBlockCount(), cBlocks);
}

TEST(CodePages, WideAndAnsiRoundTrip)
{
    std::u16string w = Widen("caf\xC3\xA9 \xF0\x9F\x8E\x9E");
    EXPECT_EQ(w.size(), 7u);  // six characters, one of them a surrogate pair
    char out[32];
    int cb = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.c_str()), -1, out, sizeof out, nullptr,
                                 nullptr);
    EXPECT_EQ(cb, 11);
    EXPECT_STREQ(out, "caf\xC3\xA9 \xF0\x9F\x8E\x9E");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.c_str()), -1, out, 4, nullptr, nullptr), 0);
}

TEST(MemoryFiles, BehaveAsDiskFilesInsideAMemoryFolder)
{
    PlatformAddMemoryFolder("/memory/");
    std::string name = "/memory/frame0.bin", other = "/memory/new.bin";
    PlatformAddMemoryFile(name.c_str(), "0123456789", 10);
    EXPECT_EQ(GetFileAttributesA(name.c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));

    HMMIO r = mmioOpenA(&name[0], nullptr, MMIO_READ);
    ASSERT_NE(r, nullptr);
    char out[16] = {};
    EXPECT_EQ(mmioSeek(r, 0, SEEK_END), 10);
    EXPECT_EQ(mmioSeek(r, 20, SEEK_SET), 20);  // past the end, as on disk; the read there is short
    EXPECT_EQ(mmioRead(r, out, 4), 0);
    EXPECT_EQ(mmioSeek(r, 6, SEEK_SET), 6);
    EXPECT_EQ(mmioRead(r, out, 16), 4);
    EXPECT_STREQ(out, "6789");
    EXPECT_EQ(mmioWrite(r, "x", 1), -1);
    mmioClose(r, 0);

    PlatformAddMemoryFolder("/memory/", 6);  // a disk with room for 6 bytes a file
    HMMIO w = mmioOpenA(&other[0], nullptr, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mmioWrite(w, "abcd", 4), 4);
    EXPECT_EQ(mmioFlush(w, 0), 0u);
    EXPECT_EQ(mmioWrite(w, "efgh", 4), 4);  // buffered: the failure shows at the flush
    EXPECT_NE(mmioFlush(w, 0), 0u);
    EXPECT_NE(mmioClose(w, 0), 0u);
    EXPECT_TRUE(MoveFileExA(other.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING));
    LONG cb = 0;
    const BYTE* pb = PlatformMemoryFileBytes(name.c_str(), &cb);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pb), size_t(cb)), "abcdef");

    // A name in the folder that the table does not hold is missing: the disk is never asked.
    EXPECT_EQ(PlatformMemoryFileBytes(other.c_str(), &cb), nullptr);
    EXPECT_EQ(mmioOpenA(&other[0], nullptr, MMIO_READ), nullptr);
    EXPECT_TRUE(DeleteFileA(name.c_str()));
    EXPECT_FALSE(DeleteFileA(name.c_str()));
    EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES);
    PlatformClearMemoryFiles();
}

HMMIO CreateNew(const std::string& path)
{
    std::u16string wide = Widen(path);
    return CreateNewMmioFile(wide.c_str());
}

// A new file is made only where no name stands: a file, a link to one, a dangling link and a
// folder are all left as they were, on disk and in a memory folder alike.
TEST(NewFiles, AreCreatedOnlyWhereNoFileOrLinkIs)
{
    CTempDir dir;
    const Bytes keep = {'k', 'e', 'e', 'p'};
    WriteFileBytes(dir.File("file"), keep);
    ASSERT_EQ(symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
    ASSERT_EQ(RunCommand("mkdir " + dir.File("folder")), 0);
    PlatformAddMemoryFolder("/newfiles/");
    PlatformAddMemoryFile("/newfiles/file", keep.data(), LONG(keep.size()));
    LONG cFiles = PlatformOpenFileCount();
    const struct {
        std::string path;
        DWORD dwError;
    } aTaken[] = {{dir.File("file"), ERROR_FILE_EXISTS},   {dir.File("link"), ERROR_FILE_EXISTS},
                  {dir.File("dangling"), ERROR_FILE_EXISTS}, {dir.File("folder"), ERROR_FILE_EXISTS},
                  {"/newfiles/file", ERROR_FILE_EXISTS}};
    for (const auto& c : aTaken) {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_EQ(CreateNew(c.path), nullptr);
        EXPECT_EQ(GetLastError(), c.dwError);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("file")), keep);
    EXPECT_FALSE(FileExists(dir.File("nowhere")));
    LONG cb = 0;
    const BYTE* pb = PlatformMemoryFileBytes("/newfiles/file", &cb);
    EXPECT_EQ(Bytes(pb, pb + cb), keep);
    EXPECT_EQ(PlatformOpenFileCount(), cFiles);

    for (const std::string& path : {dir.File("new"), std::string("/newfiles/new")}) {
        SCOPED_TRACE(path);
        HMMIO hmmio = CreateNew(path);
        ASSERT_NE(hmmio, nullptr);
        EXPECT_EQ(mmioWrite(hmmio, "fresh", 5), 5);
        EXPECT_EQ(mmioClose(hmmio, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(CreateNew(path), nullptr);  // now it is taken
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(ReadFileBytes(dir.File("new")), (Bytes{'f', 'r', 'e', 's', 'h'}));
    pb = PlatformMemoryFileBytes("/newfiles/new", &cb);
    EXPECT_EQ(Bytes(pb, pb + cb), (Bytes{'f', 'r', 'e', 's', 'h'}));
    EXPECT_EQ(PlatformOpenFileCount(), cFiles);
    PlatformClearMemoryFiles();
}
