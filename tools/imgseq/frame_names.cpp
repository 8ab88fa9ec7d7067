#include "frame_names.h"

#include <cstdio>

namespace {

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

}  // namespace

FrameNames ParseFrameNames(const std::string& path)
{
    FrameNames names;
    size_t iName = path.find_last_of("\\/");
    iName = iName == std::string::npos ? (path.size() >= 2 && path[1] == ':' ? 2 : 0) : iName + 1;
    size_t iExt = path.find_last_of('.');
    if (iExt == std::string::npos || iExt < iName)
        iExt = path.size();
    size_t iDigits = iExt;
    while (iDigits > iName && path[iDigits - 1] >= '0' && path[iDigits - 1] <= '9')
        iDigits--;
    int cDigits = int(iExt - iDigits);
    // No digits, a name of digits only, or more than a 32-bit number holds: one frame.
    if (cDigits == 0 || iDigits == iName || cDigits > 9) {
        names.prefix = path;
        return names;
    }
    names.prefix = path.substr(0, iDigits);
    names.suffix = path.substr(iExt);
    names.cDigits = cDigits;
    names.lFirst = std::stol(path.substr(iDigits, size_t(cDigits)));
    return names;
}

std::string FrameNames::Path(long n) const
{
    if (cDigits == 0)
        return prefix;
    char sz[32];
    snprintf(sz, sizeof sz, "%0*ld", cDigits, lFirst + n);
    return prefix + sz + suffix;
}

std::string FrameNames::Pattern() const
{
    if (cDigits == 0)
        return DoublePercents(prefix);
    return DoublePercents(prefix) + "%" + std::to_string(cDigits) + "." + std::to_string(cDigits) + "d" +
           DoublePercents(suffix);
}

long FrameNames::Limit() const
{
    long l = 0;
    for (int i = 0; i < cDigits; i++)
        l = l * 10 + 9;
    return l;
}
