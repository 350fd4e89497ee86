// The host log backend: __android_log_* send each entry to the instance's log daemon
// ($QVHW_DEVICE/socket/logdw), write threadtime lines to the instance's log file where no
// log daemon runs, or to stderr without an instance, and to any live qvhw::LogCapture.
//
// These definitions are linked into every executable of ours and exported from it (see
// CMakeLists.txt), so they also serve the calls that Debian's libutils makes into its own
// liblog: the executable's symbols come first in the dynamic lookup.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <log/log.h>

#include "qvhw/AppendWhole.h"
#include "qvhw/LogCapture.h"
#include "qvhw/LogFormat.h"
#include "qvhw/LogRelay.h"
#include "qvhw/LogWire.h"

#include "LogSocket.h"

namespace qvhw {
namespace {

// The platform formats __android_log_print into a buffer of this size: longer texts are
// cut, and the host does the same so a line reads as it would on the board.
constexpr size_t kLogBufSize = 1024;
// Largest payload of one log record (priority byte, tag, NUL, message, NUL).
constexpr size_t kMaxPayload = 4068;

// Leaked on purpose: threads may still log while static destructors run at exit.
std::mutex& captureLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*>* list = new std::vector<LogCapture*>;
    return *list;
}

// How many captures live: a line takes the captures' lock only while one does, so the
// threads of a process that logs (and no test watches) share no lock.
std::atomic<int> gCaptureCount{0};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Lines that could not be written to the log file (a full disk, say) since the last
// ones that were: the next lines that fit say how many, as the platform's liblog does.
std::atomic<uint64_t> gLost{0};

std::string lostLine(uint64_t lost) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return logLinePrefix(now, getpid(), cachedTid(), ANDROID_LOG_INFO, "liblog") +
           std::to_string(lost) + "\n";
}

// The buffers this board keeps: radio and events lines go to main (LogWire.h).
uint8_t bufferOf(int bufID) {
    if (bufID == logwire::kSystem || bufID == logwire::kCrash) return static_cast<uint8_t>(bufID);
    return logwire::kMain;
}

// Where no log daemon answers (an instance without a board: the unit tests' instances),
// all lines of one message go out as one whole-or-nothing append (appendToLog), so the
// lines of concurrent writers never mix and a full disk never leaves part of one.
void writeLines(const char* device, const timespec& now, int prio, const char* tag,
                const std::vector<std::string>& lines) {
    const std::string prefix = logLinePrefix(now, getpid(), cachedTid(), prio, tag);
    std::string block;
    for (const std::string& line : lines) block += prefix + line + "\n";
    if (device != nullptr && device[0] != '\0') {
        if (appendToLog(std::string(device) + "/log", block, lines.size())) return;
        // An instance folder that is gone, unwritable or full must not swallow the line.
    }
    writeAll(STDERR_FILENO, block);
}

int logLine(int bufID, int prio, const char* tag, const char* text, pid_t asPid = 0) {
    int savedErrno = errno;
    if (tag == nullptr) tag = "";
    if (text == nullptr) text = "";
    const size_t tagLen = std::min(strlen(tag), kMaxPayload - 3);
    const size_t room = kMaxPayload - 3 - tagLen;
    const size_t textLen = strnlen(text, room);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* device = getenv("QVHW_DEVICE");
    const bool sent = device != nullptr && device[0] != '\0' &&
                      sendLogEntry(device, bufferOf(bufID), now, prio, tag, text, textLen, asPid) !=
                              SendResult::kNoDaemon;
    const bool captured = gCaptureCount.load(std::memory_order_acquire) > 0;
    if (!sent || captured) {
        const std::vector<std::string> lines = splitLogMessage(std::string(text, textLen));
        if (!sent) writeLines(device, now, prio, tag, lines);
        if (captured) {
            std::lock_guard<std::mutex> guard(captureLock());
            for (LogCapture* capture : captures()) {
                for (const std::string& line : lines) capture->record(LogLine{prio, tag, line});
            }
        }
    }
    errno = savedErrno;
    return static_cast<int>(1 + tagLen + 1 + textLen + 1);
}

}  // namespace

void relayLogLine(pid_t pid, int prio, const char* tag, const char* text) {
    logLine(logwire::kMain, prio, tag, text, pid);
}

char logPriorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        case ANDROID_LOG_SILENT:
            return 'S';
        default:
            return '?';
    }
}

std::vector<std::string> splitLogMessage(const std::string& message) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        lines.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty()) lines.emplace_back();
    return lines;
}

std::string logLinePrefix(const struct timespec& when, pid_t pid, pid_t tid, int priority,
                          const char* tag) {
    struct tm tm;
    localtime_r(&when.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);
    char prefix[96];
    snprintf(prefix, sizeof prefix, "%s.%03ld %5d %5d %c ", stamp, when.tv_nsec / 1000000L,
             static_cast<int>(pid), static_cast<int>(tid), logPriorityLetter(priority));
    // logcat pads the tag to eight columns; a longer tag is printed whole.
    std::string out(prefix);
    out += tag;
    if (out.size() < strlen(prefix) + 8) out.resize(strlen(prefix) + 8, ' ');
    out += ": ";
    return out;
}

bool appendToLog(const std::string& path, const std::string& lines, size_t lineCount) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const uint64_t lost = gLost.load();
        const std::string out = lost == 0 ? lines : lostLine(lost) + lines;
        const bool ok = appendWhole(fd, out.data(), out.size());
        close(fd);
        if (ok) {
            gLost -= lost;
            return true;
        }
    }
    gLost += lineCount;
    return false;
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> guard(captureLock());
    captures().push_back(this);
    ++gCaptureCount;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> guard(captureLock());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    --gCaptureCount;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mLines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mLines.clear();
}

void LogCapture::record(const LogLine& line) {
    std::lock_guard<std::mutex> guard(mLock);
    mLines.push_back(line);
}

}  // namespace qvhw

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    return qvhw::logLine(qvhw::logwire::kMain, prio, tag, text);
}

int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text) {
    return qvhw::logLine(bufID, prio, tag, text);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char buf[qvhw::kLogBufSize];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return qvhw::logLine(qvhw::logwire::kMain, prio, tag, buf);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ret = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return ret;
}

int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...) {
    char buf[qvhw::kLogBufSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return qvhw::logLine(bufID, prio, tag, buf);
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char buf[qvhw::kLogBufSize];
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    } else if (cond != nullptr) {
        snprintf(buf, sizeof buf, "Assertion failed: %s", cond);
    } else {
        snprintf(buf, sizeof buf, "Unspecified assertion failed");
    }
    qvhw::logLine(qvhw::logwire::kMain, ANDROID_LOG_FATAL, tag, buf);
    // As on the platform, the reason also goes to stderr, for whoever ran the process.
    const char* device = getenv("QVHW_DEVICE");
    if (device != nullptr && device[0] != '\0') {
        std::string text = std::string(buf) + "\n";
        qvhw::writeAll(STDERR_FILENO, text);
    }
    abort();
}

int __android_log_is_loggable(int prio, const char* tag, int default_prio) {
    return prio >= ANDROID_LOG_VERBOSE && prio < ANDROID_LOG_SILENT;
}

int __android_log_error_write(int tag, const char* subTag, int32_t uid, const char* data,
                              uint32_t dataLen) {
    // logcat -b events prints this record as "snet_event_log: [subTag,uid,data]".
    std::string text = "[";
    text += subTag != nullptr ? subTag : "";
    text += "," + std::to_string(uid) + ",";
    if (data != nullptr) text.append(data, strnlen(data, dataLen));
    text += "]";
    std::string name = tag == 0x534e4554 ? "snet_event_log" : std::to_string(tag);
    return qvhw::logLine(qvhw::logwire::kMain, ANDROID_LOG_INFO, name.c_str(), text.c_str());
}

}  // extern "C"
