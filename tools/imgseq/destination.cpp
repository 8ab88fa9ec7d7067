/*
 * Guards the files a command is about to write and reports what its writing leaves behind.
 * PrepareDestination makes the folder only after its other checks have passed, so a refusal there
 * has changed nothing on disk. ReportLeftovers belongs after the last write and looks at the
 * numbers beyond the new end.
 */
#include "destination.h"

#include "report.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace {

bool Exists(const std::string& path)
{
    // With an error code the call does not throw; a path that cannot be examined counts as not
    // existing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// The folder a path lies in; empty for the current one.
std::string FolderOf(const std::string& path)
{
    size_t i = path.find_last_of("\\/");
    return i == std::string::npos ? "" : path.substr(0, i + 1);
}

}  // namespace

bool PrepareDestination(const FrameNames& dst, long cFiles, const std::vector<std::string>& sources, bool fForce)
{
    // With 3 digits the limit is 999: 10 frames from 990 end at 999 and pass, from 991 they would
    // end at 1000 and are refused. Without digits there is no number to check.
    if (dst.cDigits != 0 && dst.lFirst + cFiles - 1 > dst.Limit()) {
        ReportFailure("the last of " + Count(cFiles, "frame") + " would be number " +
                      std::to_string(dst.lFirst + cFiles - 1) + ", which does not fit the " +
                      Count(dst.cDigits, "digit") + " of " + dst.Pattern() + "; nothing was written");
        return false;
    }
    std::set<std::string> sourceIds;
    for (const std::string& source : sources)
        sourceIds.insert(FileIdentity(source));
    long cExisting = 0;
    std::string firstExisting;
    for (long n = 0; n < cFiles; n++) {
        std::string path = dst.Path(n);
        if (!Exists(path))
            continue;
        // Identities are compared instead of path texts, so another spelling of a source file is
        // still found.
        if (sourceIds.count(FileIdentity(path)) != 0) {
            ReportFailure(path + " is one of the source's own files; write the new sequence elsewhere");
            return false;
        }
        if (cExisting++ == 0)
            firstExisting = path;
    }
    if (cExisting != 0 && !fForce) {
        std::string more = cExisting > 1 ? " and " + std::to_string(cExisting - 1) + " more of the files to write exist"
                                         : " exists";
        ReportFailure(firstExisting + more + "; --force (-y) writes over them; nothing was written");
        return false;
    }
    return MakeFolderOf(dst.Path(0));
}

bool MakeFolderOf(const std::string& path)
{
    std::string folder = FolderOf(path);
    std::error_code ec;
    std::filesystem::path fsFolder = std::filesystem::u8path(folder);
    // The test for an existing folder comes first because create_directories also returns false
    // when it had nothing to make.
    if (!folder.empty() && !std::filesystem::is_directory(fsFolder, ec) &&
        !std::filesystem::create_directories(fsFolder, ec)) {
        ReportFailure("the folder " + folder + " cannot be made: " + ec.message());
        return false;
    }
    return true;
}

void ReportLeftovers(const FrameNames& dst, long cFiles)
{
    if (dst.cDigits == 0)
        return;
    long lEnd = dst.lFirst + cFiles - 1;
    std::vector<long> older;
    for (long l : dst.ExistingNumbers())
        if (l > lEnd)
            older.push_back(l);
    if (older.empty())
        return;
    std::string message = Count(long(older.size()), "older file") + " of " + dst.Pattern() +
                          (older.size() == 1 ? " remains" : " remain") + " past the new end (" +
                          NumberRanges(older, 4) + ")";
    // ExistingNumbers is sorted, so the front is the lowest number left. With 5 files from 10 the
    // end is 14, and an older file 15 would be read as the next frame.
    if (older.front() == lEnd + 1)
        message += "; the sequence now reads on into them";
    ReportWarning(message);
}
