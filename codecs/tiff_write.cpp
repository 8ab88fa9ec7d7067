// The TIFF writer.
#include "codecs/codecs.h"

HRESULT WriteTiffFrame(CImageSequence*, HMMIO hmmio, const BYTE*, LONG)
{
    mmioClose(hmmio, 0);
    return AVIERR_BADFORMAT;  // not built yet
}
