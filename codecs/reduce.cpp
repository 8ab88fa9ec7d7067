// Colour reduction of 24-bit frames to the fixed 3-3-2 palette.
#include "codecs/codecs.h"

RGBQUAD g_aReducePalette[256];
BOOL g_fReducePaletteReady = FALSE;

void BuildReducePalette() {}
