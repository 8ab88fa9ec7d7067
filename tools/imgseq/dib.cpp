/*
 * Describes and converts frames given as a DIB format block and a separate block of rows. ViewDib
 * checks a format and takes out the header, the colour table and the row size; ConvertFrame does
 * this for both sides, then brings every pixel to blue, green and red before it writes it in the
 * destination's form. It stops at the first pixel it cannot carry over, so the output is a whole
 * frame only when S_OK is returned.
 */
#include "dib.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

// The parts of a packed DIB that ConvertFrame reads; false for any other kind.
struct DibView {
    BITMAPINFOHEADER bi = {};
    std::vector<RGBQUAD> colors;
    DWORD cbRow = 0;
};

bool ViewDib(const ByteVector& format, DibView* pView)
{
    if (format.size() < sizeof(BITMAPINFOHEADER))
        return false;
    memcpy(&pView->bi, format.data(), sizeof pView->bi);
    const BITMAPINFOHEADER& bi = pView->bi;
    // A negative height, which marks a top-down DIB, is refused, so both sides have their rows in
    // the same order. The width cap keeps width times bit count, at most 65536 * 32, within a
    // DWORD.
    if (bi.biCompression != BI_RGB || bi.biWidth <= 0 || bi.biHeight <= 0 || bi.biWidth > 0x10000 ||
        bi.biSize < sizeof bi || bi.biSize > format.size())
        return false;
    if (bi.biBitCount != 8 && bi.biBitCount != 24 && bi.biBitCount != 32)
        return false;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, and (15 + 3) &
    // ~3 gives 16.
    pView->cbRow = (DWORD(bi.biWidth) * bi.biBitCount / 8 + 3) & ~3u;
    if (bi.biBitCount == 8) {
        // A count of 0 stands for the full table of 256. The table begins right after the header's
        // own size, which may be larger than BITMAPINFOHEADER.
        DWORD cColors = bi.biClrUsed != 0 ? bi.biClrUsed : 256;
        if (cColors > 256 || bi.biSize + cColors * sizeof(RGBQUAD) > format.size())
            return false;
        pView->colors.resize(cColors);
        memcpy(pView->colors.data(), format.data() + bi.biSize, cColors * sizeof(RGBQUAD));
    }
    return true;
}

DWORD Rgb(BYTE b, BYTE g, BYTE r) { return DWORD(b) | DWORD(g) << 8 | DWORD(r) << 16; }

}  // namespace

std::string FrameFormat::Text() const
{
    return std::to_string(lWidth) + " x " + std::to_string(lHeight) + ", " + std::to_string(cBits) + " bits";
}

FrameFormat DescribeFormat(const ByteVector& format)
{
    // A block too short for a header leaves the zeros of the defaults. Nothing is checked here, so
    // a format that ConvertFrame refuses can still be described.
    FrameFormat f;
    if (format.size() >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER bi;
        memcpy(&bi, format.data(), sizeof bi);
        f.lWidth = bi.biWidth;
        f.lHeight = bi.biHeight;
        f.cBits = bi.biBitCount;
        f.cColors = bi.biClrUsed;
    }
    return f;
}

HRESULT ConvertFrame(const ByteVector& from, const ByteVector& bits, const ByteVector& to, ByteVector* pOut)
{
    DibView src, dst;
    if (!ViewDib(from, &src) || !ViewDib(to, &dst) || src.bi.biWidth != dst.bi.biWidth ||
        src.bi.biHeight != dst.bi.biHeight || bits.size() < size_t(src.cbRow) * size_t(src.bi.biHeight))
        return AVIERR_BADFORMAT;
    std::map<DWORD, BYTE> index;  // colour to its first entry in the destination's table
    // Going from the last entry to the first lets the lowest index overwrite the others: with
    // black at 7 and at 0, black ends up as 0.
    for (size_t i = dst.colors.size(); i-- > 0;)
        index[Rgb(dst.colors[i].rgbBlue, dst.colors[i].rgbGreen, dst.colors[i].rgbRed)] = BYTE(i);
    // The zeros stay in the row padding and in the fourth byte of 32-bit pixels, which the loop
    // does not write.
    pOut->assign(size_t(dst.cbRow) * size_t(dst.bi.biHeight), 0);
    int cbSrc = src.bi.biBitCount / 8, cbDst = dst.bi.biBitCount / 8;
    // A fourth byte that varies is an alpha channel that 24 or 8 bits would lose.
    bool fDropsFourth = cbSrc == 4 && cbDst != 4;
    // The first pixel sets the value that the others must match. ViewDib and the size check above
    // ensure that it exists.
    BYTE bFourth = fDropsFourth ? bits[3] : 0;
    for (LONG y = 0; y < src.bi.biHeight; y++) {
        const BYTE* pbFrom = bits.data() + size_t(y) * src.cbRow;
        BYTE* pbTo = pOut->data() + size_t(y) * dst.cbRow;
        for (LONG x = 0; x < src.bi.biWidth; x++, pbFrom += cbSrc, pbTo += cbDst) {
            BYTE b = pbFrom[0], g = 0, r = 0;
            if (cbSrc == 1) {
                // The table may hold fewer than 256 colours, so an index past its end has to be
                // caught before the lookup.
                if (b >= src.colors.size())
                    return AVIERR_BADFORMAT;
                const RGBQUAD& q = src.colors[b];
                b = q.rgbBlue, g = q.rgbGreen, r = q.rgbRed;
            } else {
                g = pbFrom[1], r = pbFrom[2];
                if (fDropsFourth && pbFrom[3] != bFourth)
                    return AVIERR_UNSUPPORTED;
            }
            if (cbDst == 1) {
                auto it = index.find(Rgb(b, g, r));
                if (it == index.end())
                    return AVIERR_UNSUPPORTED;
                pbTo[0] = it->second;
            } else {
                pbTo[0] = b, pbTo[1] = g, pbTo[2] = r;
            }
        }
    }
    return S_OK;
}
