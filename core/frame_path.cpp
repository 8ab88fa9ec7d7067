// The frame path pattern. (Placeholder until the foundation lands.)
#include "core/image_sequence.h"

LONG BuildFramePattern(LPCWSTR, WCHAR* pszPattern, DWORD* plLimit)
{
    pszPattern[0] = 0;
    *plLimit = 0;
    return 0;
}

BOOL FormatFramePath(LPSTR pszOut, LPCWSTR, LONG)
{
    pszOut[0] = 0;
    return FALSE;
}

BOOL FrameFileExists(LPCSTR) { return FALSE; }
