// The note on the last frame the handler loaded: a private chunk of the file that
// IAVIFile::ReadData answers, with the ordinary buffer protocol (a null buffer asks for the size).
// Load folds every failure of the first frame into AVIERR_FILEREAD, as hosts expect of it; a host
// that wants the real cause of that or of a later failure, or the format of a frame's file, asks
// for this note right after.
#pragma once

#include "platform/platform.h"

constexpr DWORD ckidFrameNote = mmioFOURCC('i', 's', 'q', 'n');

constexpr int kNoteFormatChars = 16;
constexpr int kNoteReasonChars = 96;

struct FrameNote {
    LONG lFrame;   // the frame last loaded or tried; -1 before any
    LONG lNumber;  // its file number
    HRESULT hr;    // how the load ended: S_OK, or the frame's own code
    char szFormat[kNoteFormatChars];  // the name, in the table of formats, of the reader that took the file; "" when none did
    char szReason[kNoteReasonChars];  // the reader's own words for its failure, where it has them; "" otherwise
};
