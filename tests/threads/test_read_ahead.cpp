// The read-ahead: a host sees the same formats, bits and result codes with it on and off, whatever
// the files and the order of its reads; the ring keeps to its bounds; its threads start on the first
// read in order and are gone, with everything they held, when the object goes.
#include "server/server.h"
#include "tests/support/read_ahead_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlatformRegistryClear();
        m_cBlocks = PlatformLiveBlockCount();
        m_cFiles = PlatformOpenFileCount();
    }
    void TearDown() override
    {
        PlatformRegistryClear();
        EXPECT_EQ(g_cReadAheadThreads, 0);
        EXPECT_EQ(PlatformLiveBlockCount(), m_cBlocks);
        EXPECT_EQ(PlatformOpenFileCount(), m_cFiles);
    }

    LONG m_cBlocks = 0;
    LONG m_cFiles = 0;
};

bool SpareProcessor()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors > 1;
}

std::string FrameName(const CTempDir& dir, LONG n)
{
    char sz[32];
    snprintf(sz, sizeof sz, "f%04ld.img", long(n));
    return dir.File(sz);
}

// A 24-bit BMP whose rows depend on seed.
Bytes Bmp(LONG cx, LONG cy, int seed)
{
    DWORD cbRow = (DWORD(cx) * 3 + 3) & ~3u;
    Bytes b = {'B', 'M'};
    PutDword(&b, 54 + cbRow * DWORD(cy));
    PutDword(&b, 0);
    PutDword(&b, 54);
    for (DWORD v : {DWORD(40), DWORD(cx), DWORD(cy)})
        PutDword(&b, v);
    PutWord(&b, 1);
    PutWord(&b, 24);
    for (int i = 0; i < 6; i++)
        PutDword(&b, 0);
    for (DWORD i = 0; i < cbRow * DWORD(cy); i++)
        b.push_back(uint8_t(i * 13 + DWORD(seed) * 101));
    return b;
}

// A sequence of the files given, frame 0 first; its first frame's path.
std::string WriteSequence(const CTempDir& dir, const std::vector<Bytes>& files)
{
    for (size_t i = 0; i < files.size(); i++)
        WriteFileBytes(FrameName(dir, LONG(i)), files[i]);
    return FrameName(dir, 0);
}

// Frame 0 a BMP (a sequence opens only on a good first frame), then every seed and regression file
// of the fuzz targets: every reader, every way a file fails, and formats changing at every frame.
std::vector<Bytes> SeedFiles()
{
    std::vector<Bytes> files = {Bmp(3, 2, 0)};
    std::vector<fs::path> paths;
    for (const char* pszFolder : {"corpus", "regressions"})
        for (const fs::directory_entry& target : fs::directory_iterator(kFuzzDir / pszFolder))
            if (target.is_directory() && target.path().filename().string().rfind("read_", 0) == 0)
                for (const fs::directory_entry& e : fs::directory_iterator(target.path()))
                    if (e.is_regular_file())
                        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths)
        files.push_back(ReadFileBytes(p.string()));
    return files;
}

// Orders a host may read c frames in: straight through, twice over, with jumps both ways and
// skips within the ring, backwards, and each frame asked for twice.
std::vector<std::vector<LONG>> ReadOrders(LONG c)
{
    std::vector<LONG> twice = FramesInOrder(c), jumps, backwards, doubled;
    twice.insert(twice.end(), twice.begin(), twice.end());
    for (LONG n : std::vector<LONG>{0, 1, 2, 3, 4, 9, 10, 11, 13, 15, 16, 5, 6, 7, 8, c - 2, c - 1, 0, 1, 2, 3})
        jumps.push_back(std::min(std::max(n, LONG(0)), c - 1));
    for (LONG n = c; n-- > 0;)
        backwards.push_back(n);
    for (LONG n = 0; n < c; n++)
        doubled.insert(doubled.end(), {n, n});
    return {FramesInOrder(c), twice, jumps, backwards, doubled};
}

void ExpectSameFrames(const HostRun& off, const HostRun& on)
{
    EXPECT_EQ(on.hrLoad, off.hrLoad);
    ASSERT_EQ(on.frames.size(), off.frames.size());
    for (size_t i = 0; i < off.frames.size(); i++)
        EXPECT_EQ(on.frames[i], off.frames[i]) << "read " << i;
}

}  // namespace

TEST_F(ReadAhead, SeedAndRegressionFilesGiveTheSameFramesInEveryOrder)
{
    CTempDir dir;
    std::vector<Bytes> files = SeedFiles();
    std::string path = WriteSequence(dir, files);
    for (const std::vector<LONG>& order : ReadOrders(LONG(files.size()))) {
        HostRun off = ReadInOrder(path, 0, order);
        ASSERT_EQ(off.hrLoad, S_OK);
        EXPECT_EQ(off.cMostThreads, 0);
        for (DWORD cFrames : {1u, 4u, 16u}) {
            for (bool fSettle : {true, false}) {
                SCOPED_TRACE("read-ahead of " + std::to_string(cFrames) + " frames, " + std::to_string(order.size()) +
                             " reads from frame " + std::to_string(order[1]) + (fSettle ? ", each ready" : ", racing"));
                HostRun on = ReadInOrder(path, cFrames, order, fSettle);
                ExpectSameFrames(off, on);
                if (order[1] == 1 && SpareProcessor()) {
                    EXPECT_GT(on.cMostThreads, 0) << "the reads in order started no read-ahead";
                }
            }
        }
    }
}

// A frame that passes its slot's share fails ahead with a memory error: the host decodes it and
// every later frame itself, with the results it always had.
TEST_F(ReadAhead, AFrameTooLargeForItsShareIsTheHostsToDecode)
{
    CTempDir dir;
    std::vector<Bytes> files;
    for (int i = 0; i < 12; i++)  // 300 KB frames: three slots of a third of a megabyte each
        files.push_back(i < 4 ? Bmp(320, 320, i) : Bmp(380, 380, i));
    std::string path = WriteSequence(dir, files);
    std::vector<LONG> order = FramesInOrder(LONG(files.size()));
    HostRun off = ReadInOrder(path, 0, order);
    ReadAheadPlan plan = PlanReadAhead(3, 1 << 20, 320 * 320 * 3 + 40, 4, 10);  // from frame 2 on
    EXPECT_EQ(plan.cSlots, 3u);
    EXPECT_LT(plan.cbSlotLimit, DWORD(380 * 380 * 3));
    for (bool fSettle : {true, false}) {
        HostRun on = ReadInOrder(path, 3, order, fSettle, 1);
        ExpectSameFrames(off, on);
    }
}

TEST_F(ReadAhead, PlanKeepsWithinItsBounds)
{
    constexpr DWORD kMB = 1 << 20;
    const DWORD cbMost = kReadAheadDefaultMegabytes * kMB;
    const DWORD cb4K = 3840 * 2160 * 3 + 40;
    static const struct {
        DWORD cFrames, cbBytes, cbFrame, cProcessors;
        LONG lAhead;
        DWORD cSlots, cbSlotLimit, cThreads;
    } s_aCases[] = {
        {4, cbMost, cb4K, 4, 100, 4, cbMost / 4, 3},               // a 4K sequence on four cores
        {4, cbMost, cb4K, 2, 100, 4, cbMost / 4, 1},               // one core to spare
        {4, cbMost, 100 * kMB, 8, 100, 2, cbMost / 2, 2},           // fewer slots for large frames
        {4, cbMost, cbMost / 2 + 1, 8, 100, 1, cbMost, 1},          // one for a frame over half the bytes
        {4, cbMost, cbMost + 1, 8, 100, 0, 0, 0},                  // none for one over all of them
        {0, cbMost, 1000, 8, 100, 0, 0, 0},                        // off
        {4, cbMost, 1000, 1, 100, 0, 0, 0},                        // no processor to spare
        {4, cbMost, 1000, 8, 0, 0, 0, 0},                          // no frame after the one read
        {8, cbMost, 1000, 8, 2, 2, cbMost / 2, 2},                 // no more slots than frames left
        {16, cbMost, 1000, 64, 100, 16, cbMost / 16, 16},           // the most frames, a worker each
        {kReadAheadMaxFrames + 9, cbMost, 1000, 64, 100, 16, cbMost / 16, 16},
    };
    for (const auto& c : s_aCases) {
        ReadAheadPlan plan = PlanReadAhead(c.cFrames, c.cbBytes, c.cbFrame, c.cProcessors, c.lAhead);
        SCOPED_TRACE(std::to_string(c.cFrames) + " frames of " + std::to_string(c.cbFrame) + " bytes, " +
                     std::to_string(c.cProcessors) + " processors");
        EXPECT_EQ(plan.cSlots, c.cSlots);
        EXPECT_EQ(plan.cbSlotLimit, c.cbSlotLimit);
        EXPECT_EQ(plan.cThreads, c.cThreads);
        EXPECT_LE(plan.cSlots * (plan.cbSlotLimit / 2), c.cbBytes / 2 + 1);  // the ring within its bytes
    }
}

// Threads start on the first read in order (never at Load or for the frame Load decodes), keep the
// module loaded, and are waited for when the object goes, even while they decode.
TEST_F(ReadAhead, ThreadsStartOnTheFirstReadInOrderAndGoWithTheObject)
{
    if (!SpareProcessor())
        GTEST_SKIP() << "one processor: the read-ahead never starts";
    CTempDir dir;
    std::vector<Bytes> files;
    for (int i = 0; i < 40; i++)
        files.push_back(Bmp(400, 300, i));
    std::string path = WriteSequence(dir, files);
    SetReadAhead(4);
    for (LONG cRead : {1L, 2L, 3L, 40L}) {
        IPersistFile* pPersist = nullptr;
        ASSERT_EQ(CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist)), S_OK);
        std::u16string wide = Widen(path);
        ASSERT_EQ(pPersist->Load(wide.c_str(), OF_READ), S_OK);
        IAVIStream* pStream = nullptr;
        ASSERT_EQ(pPersist->QueryInterface(IID_IAVIStream, reinterpret_cast<void**>(&pStream)), S_OK);
        pPersist->Release();
        EXPECT_EQ(g_cReadAheadThreads, 0);
        Bytes bits(400 * 300 * 3);
        for (LONG n = 0; n < cRead; n++) {
            SettleReadAhead(static_cast<CSequenceStream*>(pStream)->m_pSequence);
            ASSERT_EQ(pStream->Read(n, 1, bits.data(), LONG(bits.size()), nullptr, nullptr), S_OK);
            EXPECT_EQ(bits, Bytes(files[size_t(n)].begin() + 54, files[size_t(n)].end()));
        }
        EXPECT_EQ(g_cReadAheadThreads > 0, cRead > 1) << cRead << " frames read";
        if (g_cReadAheadThreads > 0) {
            pStream->AddRef();
            pStream->Release();
            EXPECT_EQ(g_cObjects, 1);
        }
        pStream->Release();  // with its workers busy on the next frames
        EXPECT_EQ(g_cReadAheadThreads, 0);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

// Read-ahead stays off where it would serve nothing or could serve a stale frame.
TEST_F(ReadAhead, StaysOffForOneFrameTheSettingOffAndTheWriteModes)
{
    CTempDir dir;
    WriteFileBytes(dir.File("one0001.img"), Bmp(8, 8, 1));
    std::string many = WriteSequence(dir, {Bmp(8, 8, 1), Bmp(8, 8, 2), Bmp(8, 8, 3), Bmp(8, 8, 4)});
    struct {
        std::string path;
        DWORD cFrames;
        DWORD dwMode;
    } s_aCases[] = {
        {dir.File("one0001.img"), 4, OF_READ},
        {many, 0, OF_READ},
        {many, 4, OF_READWRITE},
        {many, 4, OF_WRITE},
    };
    for (const auto& c : s_aCases) {
        SetReadAhead(c.cFrames);
        IPersistFile* pPersist = nullptr;
        ASSERT_EQ(CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist)), S_OK);
        std::u16string wide = Widen(c.path);
        ASSERT_EQ(pPersist->Load(wide.c_str(), c.dwMode), S_OK);
        IAVIStream* pStream = nullptr;
        ASSERT_EQ(pPersist->QueryInterface(IID_IAVIStream, reinterpret_cast<void**>(&pStream)), S_OK);
        pPersist->Release();
        LONG cb = 0;
        for (LONG n = 0; n < 4; n++) {
            pStream->Read(n, 1, nullptr, 0, &cb, nullptr);
            EXPECT_EQ(g_cReadAheadThreads, 0) << c.path << " at frame " << n;
        }
        pStream->Release();
    }
}

// The values are numbers, as REG_DWORD or as decimal strings; anything else leaves the default,
// and a number past the most is the most.
TEST_F(ReadAhead, SettingsAreNumbersOrDecimalStrings)
{
    CTempDir dir;
    std::string path = WriteSequence(dir, {Bmp(4, 4, 1), Bmp(4, 4, 2)});
    static const struct {
        DWORD dwType;
        const char* pszData;  // a REG_SZ's text, or a REG_DWORD's value in decimal
        DWORD cExpected;
    } s_aCases[] = {
        {REG_DWORD, "0", 0},   {REG_DWORD, "7", 7},    {REG_DWORD, "100", kReadAheadMaxFrames},
        {REG_SZ, "3", 3},      {REG_SZ, " 0 ", 0},     {REG_SZ, "x", kReadAheadDefaultFrames},
        {REG_SZ, "-1", kReadAheadDefaultFrames},       {REG_BINARY, "1", kReadAheadDefaultFrames},
        {REG_NONE, nullptr, kReadAheadDefaultFrames},
    };
    for (const auto& c : s_aCases) {
        PlatformRegistryClear();
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\imgseq", 0, nullptr, 0, KEY_WRITE, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        DWORD dw = c.pszData != nullptr ? DWORD(strtoul(c.pszData, nullptr, 10)) : 0;
        if (c.dwType == REG_DWORD || c.dwType == REG_BINARY)
            RegSetValueExA(hKey, "ReadAhead", 0, c.dwType, reinterpret_cast<const BYTE*>(&dw), sizeof dw);
        else if (c.dwType == REG_SZ)
            RegSetValueExA(hKey, "ReadAhead", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.pszData),
                           DWORD(strlen(c.pszData) + 1));
        RegCloseKey(hKey);
        IPersistFile* pPersist = nullptr;
        ASSERT_EQ(CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist)), S_OK);
        std::u16string wide = Widen(path);
        ASSERT_EQ(pPersist->Load(wide.c_str(), OF_READ), S_OK);
        EXPECT_EQ(static_cast<CSequencePersist*>(pPersist)->m_pSequence->m_cReadAheadFrames, c.cExpected)
            << (c.pszData != nullptr ? c.pszData : "(none)");
        pPersist->Release();
    }
}
