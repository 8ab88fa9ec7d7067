// The progress bar of the commands that go through many frames: on standard error only when it is
// a terminal, fitted to its width, with the frame rate and the time left. Whatever else goes to
// the terminal while it is drawn (an error, a warning) clears it first, so starts on a line of its
// own.
#pragma once

#include <chrono>
#include <string>

class CProgress {
public:
    // fShow false (--quiet) or a standard error that is no terminal: nothing is ever drawn.
    CProgress(bool fShow, long cTotal, const std::string& label);
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;
    // cDone of the frames are done; draws at most every 100 ms, and always the last.
    void Show(long cDone);
    // Takes the bar off the terminal before other output; the next Show draws it again.
    static void Clear();
    // The line for cDone of cTotal frames in cColumns columns (no more than cColumns - 1
    // characters, so that the terminal never wraps it).
    static std::string Line(const std::string& label, long cDone, long cTotal, double dSeconds, int cColumns);

private:
    bool m_fShow;
    long m_cTotal;
    std::string m_label;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDrawn;
    bool m_fDrawnOnce = false;
};

// Whether standard error is a terminal, and its width in columns (80 when it cannot be told).
bool StderrIsTerminal();
int TerminalColumns();
