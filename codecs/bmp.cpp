// BMP and DIB files.
#include "codecs/codecs.h"

HRESULT ReadBmpFrame(CImageSequence*, HMMIO hmmio)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}

HRESULT WriteBmpFrame(CImageSequence*, HMMIO hmmio, const BYTE*, LONG)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
