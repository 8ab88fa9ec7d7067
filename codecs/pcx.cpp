// PCX files.
#include "codecs/codecs.h"

HRESULT ReadPcxFrame(CImageSequence*, HMMIO hmmio)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}

HRESULT WritePcxFrame(CImageSequence*, HMMIO hmmio, const BYTE*, LONG)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
