// The terminal panel: ANSI cursor movement over the lines drawn last time.
#include "LiveView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace qvhw {
namespace emu {
namespace {

// Keeps a status panel in place by remembering the lines it last printed, moving the cursor up
// over them and printing the new ones. panel() builds a frame cut to the terminal width and
// redraws only if it differs from mDrawn; message() lifts the panel, prints its text and puts the
// panel back. This works only while mDrawn has one entry for each row on screen and the cursor
// rests at the start of the row below. Without a terminal, text goes out as plain lines.
int terminalWidth() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 100;
}

// Cuts a line to `width` visible characters, keeping escape sequences whole, so that no
// line wraps and the cursor arithmetic of erase() stays right.
std::string fit(const std::string& line, int width) {
    std::string out;
    int visible = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\033') {
            // A sequence ends at the first letter from this set, so "\033[1;7m" is copied whole
            // and takes no width; one without an end drops the rest of the line.
            size_t end = line.find_first_of("ABCDEFGHJKSTfmnsu", i + 1);
            if (end == std::string::npos) break;
            out += line.substr(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == '\t') c = ' ';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        // Count UTF-8 lead bytes only.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // One column stays free: at width 80 the 80th visible character ends the loop, so at
            // most 79 are kept.
            if (visible >= width - 1) break;
            ++visible;
        }
        out += c;
    }
    return out + "\033[0m";
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

void LiveView::erase() {
    // Three drawn lines send ESC[3F, up three rows to column one, then ESC[J, which clears
    // everything below. An empty list must send nothing, since terminals take a count of 0 as 1.
    if (!mDrawn.empty()) printf("\033[%zuF\033[J", mDrawn.size());
    mDrawn.clear();
}

void LiveView::message(const std::string& text) {
    if (mTty) {
        // Copied first, because erase() empties mDrawn.
        std::vector<std::string> drawn = mDrawn;
        erase();
        printf("%s\n", text.c_str());
        for (const std::string& line : drawn) printf("%s\n", line.c_str());
        mDrawn = drawn;
    } else {
        printf("%s\n", text.c_str());
    }
    fflush(stdout);
}

void LiveView::panel(const std::string& status, const std::vector<Progress>& progress,
                     const std::vector<std::string>& views,
                     const std::vector<std::string>& logTail) {
    if (!mTty) {
        std::vector<std::string> steps;
        for (const Progress& p : progress) {
            bool seen = false;
            for (const std::string& old : mLastProgress) seen |= old == p.step;
            if (!seen) printf("%s%s\n", p.step.c_str(), p.clock.c_str());
            steps.push_back(p.step);
        }
        // Replaced rather than extended, so a step that goes away and comes back later is printed
        // again.
        mLastProgress = steps;
        fflush(stdout);
        return;
    }
    int width = terminalWidth();
    std::vector<std::string> frame = {fit("\033[1;7m " + status + " \033[0m", width)};
    for (const Progress& p : progress) frame.push_back(fit("  " + p.step + p.clock, width));
    for (const std::string& view : views) {
        for (const std::string& line : splitLines(view)) frame.push_back(fit("  " + line, width));
    }
    if (!logTail.empty()) frame.push_back(fit("\033[2m-- log --\033[0m", width));
    for (const std::string& line : logTail) frame.push_back(fit("\033[2m" + line, width));
    if (frame == mDrawn) return;
    erase();
    for (const std::string& line : frame) printf("%s\n", line.c_str());
    mDrawn = frame;
    fflush(stdout);
}

void LiveView::finish() {
    if (mTty) erase();
    fflush(stdout);
}

}  // namespace emu
}  // namespace qvhw
