// The table of formats, and the choice of reader by a file's first bytes and of writer by its
// extension.
#include "codecs/codecs.h"

namespace {

// The weak Targa test: a colour-map flag below 2 and an image type the Targa reader knows.
bool IsTgaHeader(const BYTE* pb)
{
    signed char cMap = static_cast<signed char>(pb[1]);
    signed char cType = static_cast<signed char>(pb[2]);
    return cMap < 2 && (cType == 1 || cType == 2 || cType == 3 || cType == 9 || cType == 10 || cType == 11);
}

// A GIF may follow a 128-byte header whose first byte is 0.
constexpr LONG kGifBehindHeader = 128;
bool StartsWithZero(const BYTE* pb) { return pb[0] == 0; }

}  // namespace

// Reading, a file is offered to every row's exact signatures first, so the weak tests see only
// files that no strong signature claims; writing, the rows give their extensions in this order.
// Each row begins with its name, which names its fuzz seeds (fuzz/corpus/read_NAME) too.
const ImageFormat g_aImageFormats[] = {
    {"bmp", {{2, {'B', 'M'}, 0, nullptr}}, ReadBmpFrame, WriteBmpFrame, {"bmp", "dib"}, &g_bmpLimits,
     kDibBitCounts, false},
    {"pcx", {{1, {0x0A}, 0, nullptr}}, ReadPcxFrame, WritePcxFrame, {"pcx"}, &g_pcxLimits,
     BitCountFlag(8) | BitCountFlag(24), false},
    {"gif", {{3, {'G', 'I', 'F'}, 0, nullptr}, {3, {'G', 'I', 'F'}, kGifBehindHeader, StartsWithZero}},
     ReadGifFrame, WriteGifFrame, {"gif"}, &g_gifLimits, BitCountFlag(8), false},
    {"tiff", {{2, {'I', 'I'}, 0, nullptr}, {2, {'M', 'M'}, 0, nullptr}}, ReadTiffFrame, WriteTiffFrame, {"tif", "tiff"},
     &g_tiffLimits, BitCountFlag(8) | BitCountFlag(24), false},
    {"tga", {{0, {}, 0, IsTgaHeader}}, ReadTgaFrame, WriteTgaFrame, {"tga"}, &g_tgaLimits,
     BitCountFlag(8) | BitCountFlag(16) | BitCountFlag(24), false},
    {"png", {{4, {0x89, 'P', 'N', 'G'}, 0, nullptr}}, ReadPngFrame, WritePngFrame, {"png"}, &g_pngLimits,
     BitCountFlag(8) | BitCountFlag(24) | BitCountFlag(32), false},
    {"jpeg", {{3, {0xFF, 0xD8, 0xFF}, 0, nullptr}}, ReadJpegFrame, WriteJpegFrame, {"jpg", "jpeg"}, &g_jpegLimits,
     BitCountFlag(24), true},
};
const int g_cImageFormats = int(sizeof g_aImageFormats / sizeof g_aImageFormats[0]);

// ---- Choosing the reader ----

namespace {

enum SignatureRound { kExactAtStart, kWeakAtStart, kFurtherIn, kRounds };

bool IsUsed(const FrameSignature& sig) { return sig.cb != 0 || sig.pfnTest != nullptr; }

SignatureRound RoundOf(const FrameSignature& sig)
{
    if (sig.lOffset != 0)
        return kFurtherIn;
    return sig.pfnTest != nullptr ? kWeakAtStart : kExactAtStart;
}

bool SameBytes(const BYTE* pb, const FrameSignature& sig)
{
    for (int i = 0; i < sig.cb; i++)
        if (pb[i] != sig.ab[i])
            return false;
    return true;
}

bool Matches(const FrameSignature& sig, const BYTE* pbFirst, HMMIO hmmio)
{
    if (sig.pfnTest != nullptr && !sig.pfnTest(pbFirst))
        return false;
    if (sig.lOffset == 0)
        return SameBytes(pbFirst, sig);
    BYTE ab[kSignatureBytes];
    return mmioSeek(hmmio, sig.lOffset, SEEK_SET) == sig.lOffset && ReadExact(hmmio, ab, sig.cb) &&
           SameBytes(ab, sig);
}

}  // namespace

FrameReader ChooseFrameReader(const BYTE* pb, HMMIO hmmio, LONG* plStart)
{
    for (int round = kExactAtStart; round < kRounds; round++)
        for (const ImageFormat& format : g_aImageFormats)
            for (const FrameSignature& sig : format.aSignatures)
                if (IsUsed(sig) && RoundOf(sig) == round && Matches(sig, pb, hmmio)) {
                    *plStart = sig.lOffset;
                    return format.pfnRead;
                }
    return nullptr;
}

// ---- Choosing the writer ----

namespace {

WCHAR UpperAscii(WCHAR ch) { return (ch >= 'a' && ch <= 'z') ? WCHAR(ch - 'a' + 'A') : ch; }

bool EndsWith(LPCWSTR pszPath, int cchPath, const char* pszExt)
{
    int cchExt = 0;
    while (pszExt[cchExt] != 0)
        cchExt++;
    if (cchPath < cchExt)
        return false;
    for (int i = 0; i < cchExt; i++)
        if (UpperAscii(pszPath[cchPath - cchExt + i]) != UpperAscii(WCHAR(pszExt[i])))
            return false;
    return true;
}

}  // namespace

const ImageFormat* FindWriterFormat(LPCWSTR pszPath, const char** ppszExt)
{
    int cch = 0;
    while (pszPath[cch] != 0)
        cch++;
    for (const ImageFormat& format : g_aImageFormats)
        for (const char* pszExt : format.apszExtensions)
            if (pszExt != nullptr && format.pfnWrite != nullptr && EndsWith(pszPath, cch, pszExt)) {
                if (ppszExt != nullptr)
                    *ppszExt = pszExt;
                return &format;
            }
    return nullptr;
}

FrameWriter ChooseFrameWriter(LPCWSTR pszPath)
{
    const ImageFormat* pFormat = FindWriterFormat(pszPath);
    return pFormat != nullptr ? pFormat->pfnWrite : nullptr;
}
