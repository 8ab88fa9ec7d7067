// Pixels of bit-field words (see bit_fields.h). Each channel goes through a table of its values
// when it has at most 8 bits, the common case (5-6-5, 5-5-5, 4-4-4, 8-8-8-8).
#include "codecs/bit_fields.h"

namespace {

bool DescribeField(DWORD dwMask, UINT cBits, BitField* pf)
{
    pf->uShift = 0;
    pf->cBits = 0;
    if (dwMask == 0)
        return true;
    if (cBits < 32 && dwMask >> cBits != 0)
        return false;
    while ((dwMask & 1) == 0) {
        dwMask >>= 1;
        pf->uShift++;
    }
    while ((dwMask & 1) != 0) {
        dwMask >>= 1;
        pf->cBits++;
    }
    return dwMask == 0;  // nothing above the run of ones
}

// A channel value of cBits bits at 8 bits.
inline BYTE FieldByte(DWORD v, UINT cBits)
{
    if (cBits == 0)
        return 0;
    if (cBits >= 8)
        return BYTE(v >> (cBits - 8));
    DWORD dw = 0;
    for (int iShift = int(8 - cBits); iShift > -int(cBits); iShift -= int(cBits))
        dw |= iShift >= 0 ? v << iShift : v >> -iShift;
    return BYTE(dw);
}

}  // namespace

HRESULT DescribeBitFields(const DWORD adwMask[4], UINT cBits, BitFields* pf)
{
    if (cBits != 16 && cBits != 32)
        return AVIERR_BADFORMAT;
    pf->cbPixel = cBits / 8;
    for (int c = 0; c < 4; c++) {
        if (!DescribeField(adwMask[c], cBits, &pf->aField[c]))
            return AVIERR_BADFORMAT;
        UINT cFieldBits = pf->aField[c].cBits;
        pf->adwMask[c] = cFieldBits >= 32 ? 0xFFFFFFFF : (DWORD(1) << cFieldBits) - 1;
        for (DWORD v = 0; cFieldBits <= 8 && v <= pf->adwMask[c]; v++)
            pf->aabByte[c][v] = FieldByte(v, cFieldBits);
    }
    return S_OK;
}

void ConvertBitFieldsRow(const BitFields& f, const BYTE* pbFrom, BYTE* pbTo, DWORD cx, UINT cbTo)
{
    static const int s_aiPlace[4] = {2, 1, 0, 3};  // red, green, blue, alpha in a BGRA pixel
    const UINT cChannels = cbTo == 4 ? 4 : 3;
    for (DWORD x = 0; x < cx; x++, pbFrom += f.cbPixel, pbTo += cbTo) {
        DWORD dw = DWORD(pbFrom[0]) | DWORD(pbFrom[1]) << 8;
        if (f.cbPixel == 4)
            dw |= DWORD(pbFrom[2]) << 16 | DWORD(pbFrom[3]) << 24;
        for (UINT c = 0; c < cChannels; c++) {
            const BitField& bf = f.aField[c];
            DWORD v = (dw >> bf.uShift) & f.adwMask[c];
            pbTo[s_aiPlace[c]] = bf.cBits <= 8 ? f.aabByte[c][v] : FieldByte(v, bf.cBits);
        }
    }
}
