// The TIFF reader.
#include "codecs/codecs.h"

HRESULT ReadTiffFrame(CImageSequence*, HMMIO hmmio)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
