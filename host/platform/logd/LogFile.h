// The persisted copy of the log: threadtime lines appended to DIR/log, which rotates to
// DIR/log.1 ... DIR/log.N at a size limit, and loses whole lines only on a full disk.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qvhw {
namespace logd {

class LogFile {
  public:
    // `limit` bytes a file, `keep` rotated files beside the current one.
    LogFile(std::string path, size_t limit, unsigned keep);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the entries' lines, each string one entry's whole lines ("...\n"). An entry
    // that does not fit (a full disk, a file size limit) is left out whole and its lines
    // counted; the first entries that fit again follow one line of the log daemon's own,
    // tag "logd", that says how many lines were lost.
    void append(const std::vector<std::string>& entries);
    // Starts afresh: the file emptied, the rotated ones removed (logcat -c).
    void clear();
    uint64_t lost() const { return mLost; }

  private:
    bool open();
    void rotate();
    bool writeWhole(const std::string& text);
    // The line that says how many lines were lost, or "".
    std::string notice() const;

    const std::string mPath;
    const size_t mLimit;
    const unsigned mKeep;
    int mFd = -1;
    off_t mSize = 0;
    uint64_t mLost = 0;
};

}  // namespace logd
}  // namespace qvhw
