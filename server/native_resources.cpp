// Natively a program has no resource section: the server's string resources, the texts imgseq.rc
// compiles into the DLL, are handed to the platform's LoadStringA as the program starts. This unit
// is linked into every program that links the server, as a resource section would be.
#include "platform/platform.h"
#include "server/resource_strings.h"

namespace {

const NATIVESTRINGRESOURCE s_aStrings[] = {
    {IDS_STREAM_NAME, STR_STREAM_NAME},
    {IDS_FILE_TYPE, STR_FILE_TYPE},
};

struct CStringResources {
    CStringResources() { SetNativeStringResources(s_aStrings, UINT(sizeof s_aStrings / sizeof s_aStrings[0])); }
} s_resources;

}  // namespace
