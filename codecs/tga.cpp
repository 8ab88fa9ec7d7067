// Targa files.
#include "codecs/codecs.h"

HRESULT ReadTgaFrame(CImageSequence*, HMMIO hmmio)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}

HRESULT WriteTgaFrame(CImageSequence*, HMMIO hmmio, const BYTE*, LONG)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
