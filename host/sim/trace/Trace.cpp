// The board trace: record formatting and the append-only trace file.
#include "Trace.h"

#include "qvhw/AppendWhole.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qvhw {
namespace {

// One descriptor per process, opened on the first record: a record then costs one
// write(2), which keeps tracing off the latency of the paths it watches. O_CLOEXEC keeps
// it out of the daemon's children; a changed path (setTracePath) opens the new file.
std::mutex gLock;
std::string gOverridePath;
std::string gOpenPath;
int gFd = -1;
size_t gBlock = 0;   // gFd's allocation unit (appendBlockSize)
uint64_t gLost = 0;  // records lost since the last ones written

std::string tracePathLocked() {
    if (!gOverridePath.empty()) return gOverridePath;
    const char* dir = getenv("QVHW_DEVICE");
    if (dir == nullptr || *dir == '\0') return {};
    return std::string(dir) + "/trace";
}

}  // namespace

void setTracePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gLock);
    gOverridePath = path;
}

std::string traceLine(const std::string& device, const std::string& event,
                      const std::string& details) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return traceLine(now, device, event, details);
}

std::string traceLine(const timespec& when, const std::string& device, const std::string& event,
                      const std::string& details) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(when.tv_sec),
             when.tv_nsec / 1000);
    std::string line = stamp + device + " " + event;
    if (!details.empty()) line += " " + details;
    line += "\n";
    return line;
}

void traceWrite(const std::string& lines) {
    if (lines.empty()) return;
    std::lock_guard<std::mutex> lock(gLock);
    const std::string path = tracePathLocked();
    if (path.empty()) return;
    if (gFd < 0 || path != gOpenPath) {
        if (gFd >= 0) close(gFd);
        gFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        gOpenPath = path;
        if (gFd < 0) {
            gLost += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
            return;
        }
        gBlock = appendBlockSize(gFd);
    }
    // Records that could not be written (a full disk) are counted, and the first ones
    // that fit again are preceded by a record saying how many were lost.
    const std::string out =
            gLost == 0 ? lines : traceLine("trace", "lost", std::to_string(gLost)) + lines;
    if (appendWhole(gFd, out.data(), out.size(), gBlock)) {
        gLost = 0;
    } else {
        gLost += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    }
}

void traceRecord(const std::string& device, const std::string& event, const std::string& details) {
    traceWrite(traceLine(device, event, details));
}

std::string traceQuote(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    char hex[5];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

std::string traceHex(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        char hex[4];
        snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += hex;
    }
    return out;
}

}  // namespace qvhw
