// In-process capture of the system log lines for tests (host only).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qvhw {

struct LogLine {
    int priority;  // ANDROID_LOG_*
    std::string tag;
    std::string message;  // one printed line: a message with newlines gives several

    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && message == o.message;
    }
};

// While a LogCapture lives, every line this process logs (any thread) is also recorded
// in it, in the order written. The lines still go to the instance's log as usual.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    void clear();

    // Called by the log backend for each line.
    void record(const LogLine& line);

  private:
    mutable std::mutex mLock;
    std::vector<LogLine> mLines;
};

}  // namespace qvhw
