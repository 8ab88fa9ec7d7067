/*
 * Turns results into the words the commands print. The three Report functions each clear the
 * progress bar and then print one line to standard error, so a message never lands in the middle
 * of a drawn bar. The reason functions print nothing: they return text that a caller passes on,
 * usually to ReportError. They test the codes that mean something particular for a frame file
 * first and leave the rest to ResultReason. The lists of extensions and bit counts come from the
 * format table, so messages follow it when a format is added.
 */
#include "report.h"

#include "frame_names.h"
#include "host.h"
#include "progress.h"

#include "codecs/formats.h"

#include <cstdio>
#include <vector>

void ReportError(HRESULT hr, const std::string& reason, long lFrame, const std::string& file)
{
    // Frame 0 is a real frame and is named; a negative number drops the frame and leaves the file
    // alone.
    std::string where = lFrame >= 0 ? "frame " + std::to_string(lFrame) + ", file " + file : "file " + file;
    CProgress::Clear();
    fprintf(stderr, "imgseq: %s: %s (%s)\n", ResultName(hr).c_str(), reason.c_str(), where.c_str());
}

void ReportFailure(const std::string& message)
{
    CProgress::Clear();
    fprintf(stderr, "imgseq: %s\n", message.c_str());
}

void ReportWarning(const std::string& message)
{
    CProgress::Clear();
    fprintf(stderr, "imgseq: warning: %s\n", message.c_str());
}

std::string Count(long n, const std::string& singular, const std::string& plural)
{
    // An empty plural means the singular with an "s": Count(0, "file") gives "0 files" and
    // Count(1, "file") gives "1 file".
    return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

std::string WrittenExtensions()
{
    std::string list;
    // Unused slots of an entry's extension array are null, and a format without a writer is passed
    // over with its extensions.
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* pszExt : g_aImageFormats[i].apszExtensions)
            if (pszExt != nullptr && g_aImageFormats[i].pfnWrite != nullptr)
                list += (list.empty() ? "" : ", ") + std::string(pszExt);
    return list;
}

std::string ReadReason(HRESULT hr)
{
    if (hr == AVIERR_FILEOPEN)
        return "the file is missing or cannot be opened";
    if (hr == AVIERR_FILEREAD)
        return "the file cannot be read or ends before its image does";
    if (hr == AVIERR_BADFORMAT)
        return "the file is not an image of a kind the handler reads";
    return ResultReason(hr);
}

namespace {

// The bit counts of a set of flags, as "8, 16 and 24".
std::string BitCountList(DWORD dwBitCounts)
{
    std::vector<std::string> counts;
    for (UINT cBits = 1; cBits <= 32; cBits++)
        if ((dwBitCounts & BitCountFlag(cBits)) != 0)
            counts.push_back(std::to_string(cBits));
    std::string list;
    for (size_t i = 0; i < counts.size(); i++)
        list += (i == 0 ? "" : i + 1 == counts.size() ? " and " : ", ") + counts[i];
    return list;
}

}  // namespace

std::string WriteReason(HRESULT hr, const FrameNames& names, long lFrame)
{
    if (hr == AVIERR_FILEOPEN)
        return "the file cannot be created (does its folder exist?)";
    // Comes before the digits test, whose message would speak of "0 digits". Frame 0 is let
    // through, since a name without a number can hold it.
    if (hr == AVIERR_FILEWRITE && names.cDigits == 0 && lFrame > 0)
        return "the name carries no frame number, so the sequence holds one frame";
    // The file number is the first number plus the frame: a first number of 98 makes frame 2
    // number 100, which is refused where Limit() is 99.
    if (hr == AVIERR_FILEWRITE && names.lFirst + lFrame > names.Limit())
        return "the frame number does not fit the " + std::to_string(names.cDigits) + " digits of the name";
    if (hr == AVIERR_BADFORMAT) {
        // Only the name's ASCII extension is compared, so its bytes can stand for its characters.
        std::string path = names.Path(lFrame);
        std::vector<WCHAR> wide;
        // The cast through unsigned char keeps a byte such as 0xC3 at 0x00C3; where char is signed
        // it would otherwise widen to 0xFFC3.
        for (char c : path)
            wide.push_back(WCHAR(static_cast<unsigned char>(c)));
        wide.push_back(0);
        const char* pszExt = nullptr;
        const ImageFormat* pFormat = FindWriterFormat(wide.data(), &pszExt);
        if (pFormat == nullptr)
            return "the extension names no format the handler writes (" + WrittenExtensions() + ")";
        std::string ext = pszExt;
        for (char& c : ext)
            c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // The writer's flags are masked with kDibBitCounts, so the message offers no depth outside
        // that set.
        return "the frame's format cannot be written as " + ext + ", which takes frames of " +
               BitCountList(pFormat->pWriterLimits->dwBitCounts & kDibBitCounts) + " bits";
    }
    return ResultReason(hr);
}
