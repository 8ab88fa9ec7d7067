// The module's string resources: read by the resource compiler for the DLL and by the native
// layer's LoadStringA, so both builds name the stream and the file type alike.
#pragma once

#define IDS_STREAM_NAME 1
#define IDS_FILE_TYPE 2

#define STR_STREAM_NAME "Image sequence"
#define STR_FILE_TYPE "Image sequence files"
