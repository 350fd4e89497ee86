// The persisted copy of the log (LogFile.h). The log daemon is the file's one writer, so
// it knows where the file ends: a write that stopped part way is cut back there.
#include "LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "qvhw/LogFormat.h"

namespace qvhw {
namespace logd {
namespace {

size_t countLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

LogFile::LogFile(std::string path, size_t limit, unsigned keep)
    : mPath(std::move(path)), mLimit(limit), mKeep(keep) {
    open();
}

LogFile::~LogFile() {
    if (mFd >= 0) close(mFd);
}

bool LogFile::open() {
    if (mFd >= 0) return true;
    // Not for everyone: logcat reads the log through the daemon, which judges its reader.
    mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (mFd < 0) return false;
    struct stat st;
    mSize = fstat(mFd, &st) == 0 ? st.st_size : 0;
    return true;
}

void LogFile::rotate() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
    if (mKeep == 0) {
        unlink(mPath.c_str());
    } else {
        for (unsigned i = mKeep; i > 1; --i) {
            rename((mPath + "." + std::to_string(i - 1)).c_str(),
                   (mPath + "." + std::to_string(i)).c_str());
        }
        rename(mPath.c_str(), (mPath + ".1").c_str());
    }
    open();
}

void LogFile::clear() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
    for (unsigned i = 1; i <= mKeep; ++i) unlink((mPath + "." + std::to_string(i)).c_str());
    unlink(mPath.c_str());
    open();
}

bool LogFile::writeWhole(const std::string& text) {
    if (!open()) return false;
    if (mSize > 0 && static_cast<size_t>(mSize) + text.size() > mLimit) rotate();
    if (mFd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(mFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == text.size()) {
        mSize += static_cast<off_t>(done);
        return true;
    }
    // Part of it went in: cut it back, so that the file holds whole lines only. The file
    // ends with those bytes (a writer that found no log daemon may have appended before
    // them, never after: the append is where the write began).
    if (done > 0) {
        struct stat st;
        if (fstat(mFd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
            mSize = st.st_size - static_cast<off_t>(done);
            if (ftruncate(mFd, mSize) != 0) mSize = st.st_size;
        }
    }
    return false;
}

std::string LogFile::notice() const {
    if (mLost == 0) return "";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return logLinePrefix(now, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), 5 /* WARN */,
                         "logd") +
           std::to_string(mLost) + " lines lost: the disk was full\n";
}

void LogFile::append(const std::vector<std::string>& entries) {
    if (entries.empty()) return;
    // The usual case: every entry in one write.
    std::string all = notice();
    for (const std::string& e : entries) all += e;
    if (writeWhole(all)) {
        mLost = 0;
        return;
    }
    // Something did not fit: as many whole entries as fit, in order, the count of those
    // lost before the first that does.
    for (const std::string& e : entries) {
        if (writeWhole(notice() + e)) {
            mLost = 0;
        } else {
            mLost += countLines(e);
        }
    }
}

}  // namespace logd
}  // namespace qvhw
