// Hosts on several threads at once. Each host job runs on a thread of its own with objects of its
// own, all in one shared folder, while the others run beside it; what it wrote and read must be,
// byte for byte, what the same job gives when it runs alone. The tsan preset runs these under
// ThreadSanitizer, which also reports any unguarded state the objects share.
//
// To add work that runs beside the rest (read-ahead, say), add a HostJobKind and its function:
// every kind runs once alone for the reference and then many times at once.
#include "codecs/formats.h"
#include "tests/unit/com_fixtures.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int kFrames = 3;
// Large enough that the jobs overlap: each encodes and decodes for a while between the calls that
// take the layer's locks, which would otherwise order every access of one thread before the next.
constexpr LONG kWidth = 197;  // odd, so that rows have padding
constexpr LONG kHeight = 131;
constexpr int kCopies = 4;  // each job runs this many times at once, under names of its own

// What one job wrote and read: every file it wrote, and every frame it read back.
struct HostResult {
    HRESULT hr = S_OK;  // the first failure, with the step it came from
    std::string step;
    std::vector<Bytes> files;
    std::vector<Bytes> formats;
    std::vector<Bytes> rows;
};

struct HostJob;
typedef void (*HostJobFn)(const HostJob& job, const std::string& folder, const std::string& prefix, HostResult* pr);

struct HostJob {
    std::string name;
    HostJobFn pfnRun;
    std::string ext;  // the format written, by its extension
    WORD wBitCount;   // the frames handed to the writer
};

bool Check(HostResult* pr, HRESULT hr, const char* pszStep)
{
    if (hr != S_OK && pr->hr == S_OK) {
        pr->hr = hr;
        pr->step = pszStep;
    }
    return hr == S_OK;
}

std::string FramePath(const std::string& folder, const std::string& prefix, int n, const std::string& ext)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%04d.", n);
    return folder + "/" + prefix + sz + ext;
}

// Opens the sequence in a new object and reads every frame: format, then rows.
void ReadSequence(const std::string& path, HostResult* pr)
{
    IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
    if (pFile == nullptr) {
        Check(pr, E_OUTOFMEMORY, "new object");
        return;
    }
    IAVIStream* pStream = nullptr;
    if (Check(pr, LoadPath(pFile, path, OF_READ), "load") && Check(pr, pFile->GetStream(&pStream, 0, 0), "stream")) {
        for (int n = 0; n < kFrames; n++) {
            LONG cbFormat = 0, cbRows = 0;
            Check(pr, pStream->ReadFormat(n, nullptr, &cbFormat), "format size");
            Bytes format(size_t(cbFormat > 0 ? cbFormat : 0));
            Check(pr, pStream->ReadFormat(n, format.data(), &cbFormat), "format");
            Check(pr, pStream->Read(n, 1, nullptr, 0, &cbRows, nullptr), "rows size");
            Bytes rows(size_t(cbRows > 0 ? cbRows : 0));
            Check(pr, pStream->Read(n, 1, rows.data(), cbRows, nullptr, nullptr), "rows");
            pr->formats.push_back(format);
            pr->rows.push_back(rows);
        }
        pStream->Release();
    }
    pFile->Release();
}

// Writes kFrames frames as a new sequence, then reads it back in another object.
void WriteAndRead(const HostJob& job, const std::string& folder, const std::string& prefix, HostResult* pr)
{
    IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
    if (pFile == nullptr) {
        Check(pr, E_OUTOFMEMORY, "new object");
        return;
    }
    const std::string first = FramePath(folder, prefix, 0, job.ext);
    IAVIStream* pStream = nullptr;
    AVISTREAMINFOW si = {};
    si.fccType = streamtypeVIDEO;
    if (Check(pr, LoadPath(pFile, first, OF_CREATE | OF_WRITE), "create") &&
        Check(pr, pFile->CreateStream(&pStream, &si), "create stream")) {
        Bytes format = DibFormat(kWidth, kHeight, job.wBitCount, job.wBitCount == 8 ? 256 : 0);
        Check(pr, pStream->SetFormat(0, format.data(), LONG(format.size())), "set format");
        for (int n = 0; n < kFrames; n++) {
            Bytes rows = DibRows(kWidth, kHeight, job.wBitCount, n);
            Check(pr, pStream->Write(-1, 1, rows.data(), LONG(rows.size()), AVIIF_KEYFRAME, nullptr, nullptr),
                  "write");
        }
        pStream->Release();
    }
    pFile->Release();
    for (int n = 0; n < kFrames; n++)
        pr->files.push_back(ReadFileBytes(FramePath(folder, prefix, n, job.ext)));
    ReadSequence(first, pr);
}

// Reads a sequence that every copy of the job shares, written before the threads start.
void ReadShared(const HostJob& job, const std::string& folder, const std::string&, HostResult* pr)
{
    ReadSequence(FramePath(folder, "shared-" + job.name, 0, job.ext), pr);
}

// Every writable format at 8 and 24 bits where its writer takes them, written and read back, and
// the same sequences read by many objects at once.
std::vector<HostJob> AllJobs()
{
    std::vector<HostJob> jobs;
    for (int i = 0; i < g_cImageFormats; i++) {
        const ImageFormat& f = g_aImageFormats[i];
        if (f.pfnWrite == nullptr)
            continue;
        for (WORD wBits : {WORD(8), WORD(24)}) {
            if ((f.pWriterLimits->dwBitCounts & BitCountFlag(wBits)) == 0)
                continue;
            std::string name = std::string(f.pszName) + std::to_string(wBits);
            jobs.push_back({"write-" + name, WriteAndRead, f.apszExtensions[0], wBits});
            jobs.push_back({"read-" + name, ReadShared, f.apszExtensions[0], wBits});
        }
    }
    return jobs;
}

void ExpectSame(const HostResult& got, const HostResult& want, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.hr, S_OK) << got.step;
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.formats, want.formats);
    EXPECT_EQ(got.rows, want.rows);
}

}  // namespace

TEST(Threads, HostsAtOnceGetWhatEachGetsAlone)
{
    CTempDir dir;
    const std::vector<HostJob> jobs = AllJobs();
    ASSERT_FALSE(jobs.empty());

    // Each job alone, one after the other: the reference, and the shared sequences.
    std::vector<HostResult> alone(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        if (jobs[i].pfnRun == WriteAndRead) {
            HostResult shared;
            WriteAndRead(jobs[i], dir.Path(), "shared-" + jobs[i + 1].name, &shared);
            ASSERT_EQ(shared.hr, S_OK) << jobs[i].name << ": " << shared.step;
        }
        jobs[i].pfnRun(jobs[i], dir.Path(), "alone-" + jobs[i].name, &alone[i]);
        ASSERT_EQ(alone[i].hr, S_OK) << jobs[i].name << ": " << alone[i].step;
        ASSERT_EQ(alone[i].rows.size(), size_t(kFrames)) << jobs[i].name;
    }

    // Every job kCopies times, all at once, in the same folder: the threads wait at a gate until
    // all of them are there.
    std::vector<HostResult> together(jobs.size() * kCopies);
    std::vector<std::thread> threads;
    std::mutex gateLock;
    std::condition_variable gate;
    bool fOpen = false;
    for (size_t k = 0; k < together.size(); k++) {
        const HostJob& job = jobs[k % jobs.size()];
        std::string prefix = "t" + std::to_string(k / jobs.size()) + "-" + job.name;
        threads.emplace_back([&, prefix, k, pjob = &job] {
            {
                std::unique_lock<std::mutex> lock(gateLock);
                gate.wait(lock, [&] { return fOpen; });
            }
            pjob->pfnRun(*pjob, dir.Path(), prefix, &together[k]);
        });
    }
    {
        std::lock_guard<std::mutex> lock(gateLock);
        fOpen = true;
    }
    gate.notify_all();
    for (std::thread& t : threads)
        t.join();
    for (size_t k = 0; k < together.size(); k++)
        ExpectSame(together[k], alone[k % jobs.size()], jobs[k % jobs.size()].name + " copy " + std::to_string(k / jobs.size()));

    // Nothing but the frames is left in the folder: no temporary file survived a write.
    size_t cWrites = 0;
    for (const HostJob& job : jobs)
        cWrites += job.pfnRun == WriteAndRead ? 1 : 0;
    EXPECT_EQ(CommandOutput("ls " + dir.Path() + " | wc -l"),
              std::to_string(cWrites * (kCopies + 2) * kFrames) + "\n");
}
