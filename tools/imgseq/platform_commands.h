// Commands that only one build of imgseq has: the Windows build adds to-avi, from-avi, register and
// unregister, which need the AVIFile runtime or the DLL itself.
#pragma once

#include <string>

struct PlatformCommand {
    const char* pszName;
    // The arguments after the command's name; returns the exit status (0, 1, or 2 for misuse).
    int (*pfnRun)(int argc, char** argv);
};

// The platform's command of that name, or null.
const PlatformCommand* FindPlatformCommand(const std::string& name);
// The lines that the usage text adds for them; empty when there are none.
const char* PlatformUsage();
