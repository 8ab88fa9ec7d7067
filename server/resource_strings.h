// The texts of the module's string resources: compiled into the DLL from imgseq.rc, and natively
// handed to the platform's LoadStringA (native_resources.cpp), so both builds name the stream and
// the file type alike.
#pragma once

#include "core/resource_ids.h"

#define STR_STREAM_NAME "Image sequence"
#define STR_FILE_TYPE "Image sequence files"
