// The string resources that name the object's stream and file type. Their texts are the server's
// (server/resource_strings.h); plain defines, so that the resource compiler reads them too.
#pragma once

#define IDS_STREAM_NAME 1
#define IDS_FILE_TYPE 2
