/*
 * Splits a path into prefix, digit count and suffix, and builds the paths of numbered files from
 * them. ParseFrameNames looks for a printf field, then for a run of #, and otherwise takes the
 * digits before the extension; a name with none of these stands for a single file and keeps
 * cDigits at 0, which File, Pattern and ExistingNumbers test first. For a pattern the first number
 * comes from the files on disk. ToRuns and RunsText shorten a list of numbers for messages.
 */
#include "frame_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// Longer digit runs would not fit the handler's 32-bit first number and limit.
constexpr int kMaxDigits = 9;

// Undone by FindPrintfField, which reads "%%" as one percent sign, so the text of Pattern can be
// given back as a name.
std::string DoublePercents(const std::string& s)
{
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the file name begins: after the last separator or a drive.
size_t NameStart(const std::string& path)
{
    size_t i = path.find_last_of("\\/");
    if (i != std::string::npos)
        return i + 1;
    // "C:shot.tga" has no separator, yet its name begins at 2, after the drive.
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

// A printf field in the file name: %0Nd or %Nd ("%%" is a percent sign, and a percent sign that
// starts no field stays as it is). Returns false when there is none; *pError is set when there is
// one the handler cannot follow.
bool FindPrintfField(const std::string& path, size_t iName, FrameNames* pNames, std::string* pError)
{
    // Collects the literal text: what comes before the field becomes the prefix, then it starts
    // afresh for the suffix. "a%%b_%03d.tga" gives the prefix "a%b_", 3 digits and the suffix
    // ".tga".
    std::string text;
    int cFields = 0;
    for (size_t i = 0; i < path.size(); i++) {
        size_t j = i + 1;
        while (path[i] == '%' && j < path.size() && IsDigit(path[j]))
            j++;
        // Here j stands behind the digits that follow a percent sign, where a field has its 'd'. A
        // field in the folder part is copied as text, because only the file name can carry the
        // number.
        if (path[i] != '%' || i < iName || j >= path.size() || path[j] != 'd') {
            text += path[i];
            i += path[i] == '%' && i + 1 < path.size() && path[i + 1] == '%' ? 1 : 0;
            continue;
        }
        // "%04d" gives 4; "%d" has no digits, gives 0 and is refused, because its files would have
        // no fixed width.
        int cDigits = j > i + 1 ? atoi(path.substr(i + 1, j - i - 1).c_str()) : 0;
        if (cDigits < 1 || cDigits > kMaxDigits) {
            *pError = "the handler numbers files with a fixed count of 1 to 9 digits: give it, as in %04d";
            return false;
        }
        if (++cFields > 1) {
            *pError = "the pattern holds more than one field";
            return false;
        }
        pNames->prefix = text;
        pNames->cDigits = cDigits;
        text.clear();
        // Leaves i on the 'd', which the loop then steps over.
        i = j;
    }
    if (cFields == 0)
        return false;
    pNames->suffix = text;
    return true;
}

// A run of '#' in the file name, one per digit: shot####.tga, shot.####.tga.
bool FindHashField(const std::string& path, size_t iName, FrameNames* pNames, std::string* pError)
{
    size_t iEnd = path.find_last_of('#');
    if (iEnd == std::string::npos || iEnd < iName)
        return false;
    size_t iStart = iEnd;
    while (iStart > iName && path[iStart - 1] == '#')
        iStart--;
    int cDigits = int(iEnd + 1 - iStart);
    // The last run must also be the first: in "a#b##.tga" it starts at 3 but the first # is at 1,
    // so the pattern is refused.
    if (cDigits > kMaxDigits || path.find('#', iName) != iStart) {
        *pError = cDigits > kMaxDigits ? "the handler numbers files with at most 9 digits"
                                       : "the pattern holds more than one run of #";
        return false;
    }
    pNames->prefix = path.substr(0, iStart);
    pNames->suffix = path.substr(iEnd + 1);
    pNames->cDigits = cDigits;
    return true;
}

// A frame file: the digits that end its name, before the extension.
void SplitFrameFile(const std::string& path, size_t iName, FrameNames* pNames)
{
    size_t iExt = path.find_last_of('.');
    // A dot in a folder's name begins no extension; the digits are then looked for at the very end
    // of the path.
    if (iExt == std::string::npos || iExt < iName)
        iExt = path.size();
    size_t iDigits = iExt;
    while (iDigits > iName && IsDigit(path[iDigits - 1]))
        iDigits--;
    int cDigits = int(iExt - iDigits);
    // No digits, a name of digits only, or more than a 32-bit number holds: one frame.
    if (cDigits == 0 || iDigits == iName || cDigits > kMaxDigits) {
        pNames->prefix = path;
        return;
    }
    pNames->prefix = path.substr(0, iDigits);
    pNames->suffix = path.substr(iExt);
    pNames->cDigits = cDigits;
    // At most 9 digits get here, so the value fits a 32-bit long. "shot0012.tga" gives 12 with 4
    // digits.
    pNames->lFirst = std::stol(path.substr(iDigits, size_t(cDigits)));
}

}  // namespace

bool ParseFrameNames(const std::string& name, FrameNames* pNames, std::string* pError)
{
    *pNames = FrameNames();
    size_t iName = NameStart(name);
    pError->clear();
    if (FindPrintfField(name, iName, pNames, pError) || FindHashField(name, iName, pNames, pError)) {
        pNames->fPattern = true;
        // Needs only prefix, digit count and suffix, so it can run before lFirst is known.
        std::vector<long> numbers = pNames->ExistingNumbers();
        pNames->lFirst = numbers.empty() ? -1 : numbers.front();
        return true;
    }
    // A finder that fails with a reason has met a pattern it refuses; without one it found no
    // field, and the name is read as a file.
    if (!pError->empty())
        return false;
    SplitFrameFile(name, iName, pNames);
    return true;
}

std::string FrameNames::File(long lNumber) const
{
    if (cDigits == 0)
        return prefix;
    char sz[32];
    // The width is a minimum: 12 in 4 digits becomes "0012", but 10000 would take five characters
    // and leave the pattern. PrepareDestination checks Limit for that reason.
    snprintf(sz, sizeof sz, "%0*ld", cDigits, lNumber);
    return prefix + sz + suffix;
}

std::string FrameNames::Pattern() const
{
    if (cDigits == 0)
        return prefix;
    return DoublePercents(prefix) + "%0" + std::to_string(cDigits) + "d" + DoublePercents(suffix);
}

long FrameNames::Limit() const
{
    long l = 0;
    for (int i = 0; i < cDigits; i++)
        l = l * 10 + 9;
    return l;
}

std::vector<long> FrameNames::ExistingNumbers() const
{
    std::vector<long> numbers;
    if (cDigits == 0)
        return numbers;
    size_t iName = NameStart(prefix);
    std::string folder = iName == 0 ? "." : prefix.substr(0, iName);
    std::string head = prefix.substr(iName);
    std::error_code ec;
    // With the error code nothing is thrown: a folder that cannot be read gives an empty list, and
    // an error on the way ends the walk with the numbers found so far.
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().u8string();
        // The length is compared first: it keeps the substr calls within the name and holds the
        // number to its exact width, so "shot1000.tga" is no file of shot%03d.tga.
        if (name.size() != head.size() + size_t(cDigits) + suffix.size() ||
            !SameFileName(name.substr(0, head.size()), head) ||
            !SameFileName(name.substr(name.size() - suffix.size()), suffix))
            continue;
        std::string digits = name.substr(head.size(), size_t(cDigits));
        if (std::all_of(digits.begin(), digits.end(), IsDigit))
            numbers.push_back(std::stol(digits));
    }
    // A directory is listed in no set order, while callers take front() as the lowest number and
    // ToRuns joins only rising neighbours.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

NumberRuns ToRuns(const std::vector<long>& numbers)
{
    NumberRuns runs;
    for (long l : numbers) {
        // 1, 2, 3, 5 become the runs 1-3 and 5-5. The input has to be sorted.
        if (!runs.empty() && runs.back().second + 1 == l)
            runs.back().second = l;
        else
            runs.push_back({l, l});
    }
    return runs;
}

std::string RunsText(const NumberRuns& runs, size_t cMax)
{
    std::string out;
    // The runs 1-3 and 5-5 give "1-3, 5", or with cMax 1 "1-3, ... (1 more)".
    for (size_t i = 0; i < runs.size() && i < cMax; i++) {
        out += (i ? ", " : "") + std::to_string(runs[i].first);
        if (runs[i].second > runs[i].first)
            out += "-" + std::to_string(runs[i].second);
    }
    if (runs.size() > cMax)
        out += ", ... (" + std::to_string(runs.size() - cMax) + " more)";
    return out;
}
