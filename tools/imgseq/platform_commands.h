// Commands that only one build of imgseq has: the Windows build adds to-avi, from-avi, register and
// unregister, which need the AVIFile runtime or the DLL itself.
#pragma once

#include "command_line.h"

// Adds the platform's own commands to the command line.
void AddPlatformCommands(CCommandLine* pCommandLine);

// The command itself, on arguments that are UTF-8 text: each host's main calls it with the command
// line it gets (natively argv as it is, on Windows the wide arguments converted).
int RunCommandLine(int argc, char** argv);
