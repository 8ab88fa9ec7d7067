// What the commands tell: errors and warnings on standard error (each on a line of its own, the
// progress bar taken off first), and counts of things with their plural.
#pragma once

#include "platform/platform.h"

#include <string>

struct FrameNames;

// "imgseq: CODE: reason (frame N, file F)"; lFrame -1 leaves the frame out.
void ReportError(HRESULT hr, const std::string& reason, long lFrame, const std::string& file);
// "imgseq: message", for a failure that has no result code.
void ReportFailure(const std::string& message);
// "imgseq: warning: message".
void ReportWarning(const std::string& message);

// "1 frame", "2 frames".
std::string Count(long n, const std::string& singular, const std::string& plural = "");

// The extensions the handler writes, from its table of formats: "bmp, dib, pcx, ...".
std::string WrittenExtensions();

// Why frame lFrame could not be read, and why frame lFrame of the new sequence names could not be
// written.
std::string ReadReason(HRESULT hr);
std::string WriteReason(HRESULT hr, const FrameNames& names, long lFrame);
