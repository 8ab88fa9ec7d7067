// The one-frame cache: its blocks and their growth rule.
#include "core/image_sequence.h"

const RGBQUAD g_aBilevelQuads[2] = {{0, 0, 0, 0}, {255, 255, 255, 255}};

LPVOID AllocLockedBlock(UINT uFlags, SIZE_T cb)
{
    HGLOBAL h = GlobalAlloc(uFlags, cb);
    if (h == nullptr)
        return nullptr;
    LPVOID pv = GlobalLock(h);
    if (pv == nullptr)
        GlobalFree(h);
    return pv;
}

void FreeLockedBlock(LPVOID pv)
{
    if (pv == nullptr)
        return;
    HGLOBAL h = GlobalHandle(pv);
    GlobalUnlock(h);
    GlobalFree(h);
}

void FreeFormatBlock(CImageSequence* ps)
{
    FreeLockedBlock(ps->m_lpFormat);
    ps->m_lpFormat = nullptr;
    ps->m_cbFormat = 0;
    ps->m_cbFormatAlloc = 0;
}

void FreeBitsBlock(CImageSequence* ps)
{
    FreeLockedBlock(ps->m_lpBits);
    ps->m_lpBits = nullptr;
    ps->m_cbBits = 0;
    ps->m_cbBitsAlloc = 0;
}

HRESULT GrowFormatBlock(CImageSequence* ps, LONG cb)
{
    if (ps->m_lpFormat != nullptr && ps->m_cbFormatAlloc >= cb)
        return S_OK;
    FreeFormatBlock(ps);
    if (cb <= 0)
        return AVIERR_MEMORY;
    ps->m_lpFormat = static_cast<LPBITMAPINFOHEADER>(AllocLockedBlock(GMEM_MOVEABLE, SIZE_T(cb)));
    if (ps->m_lpFormat == nullptr)
        return AVIERR_MEMORY;
    ps->m_cbFormatAlloc = cb;
    return S_OK;
}

HRESULT GrowBitsBlock(CImageSequence* ps, DWORD cb)
{
    if (ps->m_lpBits != nullptr && ps->m_cbBitsAlloc >= cb)
        return S_OK;
    FreeBitsBlock(ps);
    if (cb == 0)
        return AVIERR_MEMORY;
    ps->m_lpBits = static_cast<LPBYTE>(AllocLockedBlock(GMEM_MOVEABLE, cb));
    if (ps->m_lpBits == nullptr)
        return AVIERR_MEMORY;
    ps->m_cbBitsAlloc = cb;
    return S_OK;
}

// Placeholders until the foundation lands.
HRESULT LoadFrame(CImageSequence*, LONG) { return AVIERR_FILEOPEN; }
HRESULT StoreFrame(CImageSequence*, LONG, const BYTE*, LONG) { return AVIERR_FILEOPEN; }
HRESULT ExpandToEightBits(CImageSequence*) { return AVIERR_BADFORMAT; }
HRESULT RgbToQuads(CImageSequence*, const BYTE*, RGBQUAD*, LONG) { return S_OK; }
void QuadsToRgb(CImageSequence*, const RGBQUAD*, BYTE*, LONG) {}
