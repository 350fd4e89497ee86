// The radio key chip's event datagram: the one place that writes and reads its text.
#include "KeyEvent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "ParseNumber.h"

namespace qvhw {
namespace simchip {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool parseEvent(const char* p, size_t size, Event* out) {
    const char* const end = p + size;
    auto space = [&] { return p < end && isSpace(*p); };
    auto wordEnds = [&] { return p == end || space(); };
    // A decimal word with an optional sign ('-' or '+'), within 32 bits.
    auto number = [&](int* value) {
        while (space()) ++p;
        const char* const start = p;
        while (p < end && !space()) ++p;
        return parseSignedInteger(std::string_view(start, static_cast<size_t>(p - start)), value,
                                  INT32_MIN, INT32_MAX);
    };
    while (space()) ++p;
    if (end - p < 3 || memcmp(p, "key", 3) != 0) return false;
    p += 3;
    if (!wordEnds()) return false;
    Event event;
    for (int& value : event.values) {
        if (!number(&value)) return false;
    }
    while (space()) ++p;
    if (p < end) {
        if (!number(&event.rssiDbm)) return false;
        event.hasRssi = true;
        while (space()) ++p;
        if (p < end) return false;
    }
    *out = event;
    return true;
}

bool parseEvent(const std::string& text, Event* out) {
    return parseEvent(text.data(), text.size(), out);
}

std::string eventText(const Event& event) {
    std::string text = "key";
    for (int value : event.values) text += " " + std::to_string(value);
    if (event.hasRssi) text += " " + std::to_string(event.rssiDbm);
    return text;
}

bool eventFromWords(const std::vector<std::string>& words, Event* out, std::string* badWord) {
    badWord->clear();
    if (words.size() != 3 && words.size() != 4) return false;
    int32_t values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < words.size(); ++i) {
        if (!parseSignedInteger(words[i], &values[i], INT32_MIN, INT32_MAX, 0)) {
            *badWord = words[i];
            return false;
        }
    }
    Event event;
    for (int i = 0; i < 3; ++i) event.values[i] = values[i];
    event.hasRssi = words.size() == 4;
    event.rssiDbm = values[3];
    *out = event;
    return true;
}

std::string eventSocketPath(const std::string& runDir) {
    return runDir + "/radiokey.sock";
}

int sendEvent(int fd, const std::string& runDir, const Event& event) {
    const std::string text = eventText(event);
    if (sendToUnix(fd, text.data(), text.size(), 0, eventSocketPath(runDir)) ==
        static_cast<ssize_t>(text.size())) {
        return 0;
    }
    return errno != 0 ? errno : EMSGSIZE;
}

int sendEvent(const std::string& runDir, const Event& event, bool wait) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return errno;
    const int error = sendEvent(fd, runDir, event);
    close(fd);
    return error;
}

}  // namespace simchip
}  // namespace qvhw
