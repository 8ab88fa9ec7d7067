/*
 * Turns any source of frames into a new numbered sequence on disk. DestinationNames settles the
 * names first, then WriteSequence checks the destination, creates the stream and pulls and writes
 * one frame at a time, stopping at the first failure.
 */
#include "write_sequence.h"

#include "command_line.h"
#include "destination.h"
#include "progress.h"
#include "report.h"

void AddForceOption(CLI::App* pCommand, bool* pfForce)
{
    pCommand->add_flag("-y,--force", *pfForce, "write over files that exist (never over the source's own)");
}

bool DestinationNames(const CLI::App* pCommand, const std::string& name, long lNumber, FrameNames* pNames, int* piExit)
{
    std::string error;
    if (!ParseFrameNames(name, pNames, &error)) {
        *piExit = Misuse(pCommand, name + ": " + error);
        return false;
    }
    // A name without a pattern keeps the lFirst that parsing gave it, and lNumber is ignored.
    if (pNames->fPattern)
        pNames->lFirst = lNumber;
    return true;
}

int WriteSequence(const SequenceWrite& write, const FrameSource& source)
{
    if (!PrepareDestination(write.dst, write.cFrames, write.sources, write.fForce))
        return kExitFailed;
    CSequenceWriter writer;
    std::string first = write.dst.Path(0);
    HRESULT hr = writer.Create(first, write.info);
    // Anything but S_OK stops the run, even a success code such as S_FALSE.
    if (hr != S_OK) {
        ReportError(hr, WriteReason(hr, write.dst, 0), -1, first);
        return kExitFailed;
    }
    CProgress progress(!write.fQuiet, write.cFrames, write.label);
    ByteVector format, bits;
    for (long n = 0; n < write.cFrames; n++) {
        if (!source(n, &format, &bits))
            return kExitFailed;
        const char* pszStep = "Write";
        hr = writer.WriteFrame(format, bits, &pszStep);
        if (hr != S_OK) {
            ReportError(hr, WriteReason(hr, write.dst, n), n, write.dst.Path(n));
            return kExitFailed;
        }
        // n counts from 0, so after frame 0 the bar shows 1 done.
        progress.Show(n + 1);
    }
    ReportLeftovers(write.dst, write.cFrames);
    return kExitOk;
}
