// The GIF writer.
#include "codecs/codecs.h"

HRESULT WriteGifFrame(CImageSequence*, HMMIO hmmio, const BYTE*, LONG)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
