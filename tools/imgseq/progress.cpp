/*
 * Draws a one-line progress bar on standard error and rewrites it in place with carriage returns.
 * Show limits how often it redraws, has Line compose text for the current terminal width, and
 * records the result in g_pDrawn and g_cchDrawn. Clear uses that shared state to wipe whichever
 * bar is showing, and the next Show that draws brings it back. The state has no lock, so the calls
 * belong on one thread.
 */
#include "progress.h"

#include <cstdio>

namespace {

// The bar on the terminal now, if any: only one is drawn at a time.
const CProgress* g_pDrawn = nullptr;
size_t g_cchDrawn = 0;

std::string Clock(double dSeconds)
{
    // Rounds to whole seconds before splitting, so 3599.6 becomes 1:00:00 and not 59:60.
    long l = long(dSeconds + 0.5);
    char sz[32];
    if (l >= 3600)
        snprintf(sz, sizeof sz, "%ld:%02ld:%02ld", l / 3600, l / 60 % 60, l % 60);
    else
        snprintf(sz, sizeof sz, "%ld:%02ld", l / 60, l % 60);
    return sz;
}

}  // namespace

CProgress::CProgress(bool fShow, long cTotal, const std::string& label)
    : m_fShow(fShow && StderrIsTerminal()), m_cTotal(cTotal), m_label(label), m_start(std::chrono::steady_clock::now())
{
}

CProgress::~CProgress()
{
    if (g_pDrawn == this) {
        // The finished bar stays, and what follows starts below it.
        fputc('\n', stderr);
        g_pDrawn = nullptr;
    }
}

std::string CProgress::Line(const std::string& label, long cDone, long cTotal, double dSeconds, int cColumns)
{
    std::string counts = std::to_string(cDone) + "/" + std::to_string(cTotal);
    std::string rate;
    if (dSeconds > 0 && cDone > 0) {
        double dFps = cDone / dSeconds;
        char sz[32];
        snprintf(sz, sizeof sz, dFps < 10 ? " %.1f fps" : " %.0f fps", dFps);
        rate = sz;
        // Assumes the pace so far holds: 20 of 100 in 5 seconds leaves 5 * 80 / 20 = 20 seconds.
        rate += " " + Clock(dSeconds * (cTotal - cDone) / cDone) + " left";
    }
    // One column stays free, since filling the last one can wrap the line and defeat the carriage
    // return.
    size_t cchMax = cColumns > 1 ? size_t(cColumns - 1) : 0;
    std::string head = label.empty() ? "" : label + " ";
    std::string tail = " " + counts + rate;
    // The bar takes what is left, and goes first when there is too little room for it.
    constexpr size_t kMinBar = 10;
    std::string line;
    if (head.size() + tail.size() + kMinBar + 2 <= cchMax) {
        size_t cBar = cchMax - head.size() - tail.size() - 2;
        size_t cFilled = cTotal > 0 ? size_t(double(cBar) * cDone / cTotal) : cBar;
        line = head + "[" + std::string(cFilled, '#') + std::string(cBar - cFilled, '.') + "]" + tail;
    } else {
        line = head + counts + rate;
    }
    return line.size() > cchMax ? line.substr(0, cchMax) : line;
}

void CProgress::Show(long cDone)
{
    if (!m_fShow)
        return;
    auto now = std::chrono::steady_clock::now();
    // The final count is drawn however soon it comes, so the bar ends full.
    if (m_fDrawnOnce && cDone < m_cTotal && now - m_lastDrawn < std::chrono::milliseconds(100))
        return;
    m_lastDrawn = now;
    m_fDrawnOnce = true;
    double dSeconds = std::chrono::duration<double>(now - m_start).count();
    std::string line = Line(m_label, cDone, m_cTotal, dSeconds, TerminalColumns());
    // Spaces over what is left of a longer line before.
    size_t cchPad = g_cchDrawn > line.size() && g_pDrawn != nullptr ? g_cchDrawn - line.size() : 0;
    fprintf(stderr, "\r%s%s", line.c_str(), std::string(cchPad, ' ').c_str());
    // Printed again to bring the cursor back from the padding to the end of the text.
    if (cchPad)
        fprintf(stderr, "\r%s", line.c_str());
    fflush(stderr);
    g_pDrawn = this;
    g_cchDrawn = line.size();
}

void CProgress::Clear()
{
    if (g_pDrawn == nullptr)
        return;
    fprintf(stderr, "\r%s\r", std::string(g_cchDrawn, ' ').c_str());
    fflush(stderr);
    g_pDrawn = nullptr;
}
