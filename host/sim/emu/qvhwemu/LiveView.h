// What qvhwemu shows while the board runs: a redrawn panel on a terminal, plain lines otherwise.
#pragma once

#include <string>
#include <vector>

namespace qvhw {
namespace emu {

class LiveView {
  public:
    // tty: redraw a panel in place; otherwise print messages and progress as lines.
    explicit LiveView(bool tty) : mTty(tty) {}
    bool isTty() const { return mTty; }

    // A lasting message ("board up", "qvhwd was killed by signal 11"): printed above the
    // panel on a terminal, as a line otherwise.
    void message(const std::string& text);
    // A model's progress line: its step, and the step's running time (shown after it).
    struct Progress {
        std::string step, clock;
    };
    // The panel: the status line, then each model's progress and live view, then the
    // last log lines. Redrawn only when it changed (the caller ticks every ~200 ms).
    // Without a terminal only a progress line whose step changed is printed.
    void panel(const std::string& status, const std::vector<Progress>& progress,
               const std::vector<std::string>& views, const std::vector<std::string>& logTail);
    // Clears the panel (before the final messages).
    void finish();

  private:
    void erase();

    bool mTty;
    std::vector<std::string> mDrawn;
    std::vector<std::string> mLastProgress;
};

}  // namespace emu
}  // namespace qvhw
