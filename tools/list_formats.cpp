// Prints the table of formats, one line per format: its name, then the extensions it is written
// under (none for a format that is only read).
#include "codecs/formats.h"

#include <cstdio>

int main()
{
    for (int i = 0; i < g_cImageFormats; i++) {
        const ImageFormat& format = g_aImageFormats[i];
        printf("%s", format.pszName);
        for (const char* pszExt : format.apszExtensions)
            if (pszExt != nullptr && format.pfnWrite != nullptr)
                printf(" %s", pszExt);
        printf("\n");
    }
    return 0;
}
