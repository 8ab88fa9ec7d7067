// The files a command writes: checked before the first write so that nothing is lost by surprise,
// and the older files of the same pattern that remain are told after the last.
#pragma once

#include "frame_names.h"

#include <string>
#include <vector>

// Before the first write of cFiles files from dst's first number: every number fits the digits, no
// file to write is one of sources (whatever the force), none exists unless fForce, and the folder
// is there (made when it is missing). False when the command must stop; the reason is reported.
bool PrepareDestination(const FrameNames& dst, long cFiles, const std::vector<std::string>& sources, bool fForce);

// Makes the folder a file is to be written in when it is missing; false (reported) when it cannot.
bool MakeFolderOf(const std::string& path);

// After writing cFiles files: a warning for the older files of dst's pattern past the new end.
void ReportLeftovers(const FrameNames& dst, long cFiles);

// The same identity for two names of one file (host-specific: case counts natively, not on
// Windows).
std::string FileIdentity(const std::string& path);
