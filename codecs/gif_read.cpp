// The GIF reader.
#include "codecs/codecs.h"

HRESULT ReadGifFrame(CImageSequence*, HMMIO hmmio)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
