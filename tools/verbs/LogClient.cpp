// The board's log daemon as qvhwctl reaches it (LogClient.h).
#include "LogClient.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "Command.h"
#include "qvhw/LogWire.h"
#include "qvhw/UnixAddress.h"

namespace qvhwctl {
namespace {

// How long the log daemon may take to answer a command (it answers at once).
constexpr int kAnswerTimeoutMs = 5000;

int connectTo(const char* name, int type, const char* verb, bool quiet) {
    const std::string path = qvhw::logwire::socketPath(instanceDir(), name);
    qvhw::UnixAddress address(path);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && address.ok() && connect(fd, address.get(), address.size()) == 0) return fd;
    const int err = address.ok() ? errno : address.error();
    if (fd >= 0) close(fd);
    if (!quiet) {
        error(std::string(verb) + ": no board runs in " + instanceDir() +
              ": its log daemon does not answer (" + path + ": " + strerror(err) + "); " +
              noBoardHint());
    }
    return -1;
}

bool command(const char* verb, const std::string& request, std::string* answer, bool quiet) {
    const int fd = connectTo("logd", SOCK_STREAM, verb, quiet);
    if (fd < 0) return false;
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
    answer->clear();
    char buf[4096];
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kAnswerTimeoutMs) != 1) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The answer ends with its NUL.
    if (!answer->empty() && answer->back() == '\0') answer->pop_back();
    if (!ok || answer->empty()) {
        if (!quiet) error(std::string(verb) + ": the log daemon did not answer '" + request + "'");
        return false;
    }
    return true;
}

}  // namespace

int connectLogReader(const char* verb) {
    return connectTo("logdr", SOCK_SEQPACKET, verb, false);
}

bool logCommand(const char* verb, const std::string& request, std::string* answer) {
    return command(verb, request, answer, false);
}

bool logMessages(std::vector<std::string>* messages) {
    const int fd = connectTo("logdr", SOCK_SEQPACKET, "log", true);
    if (fd < 0) return false;
    const char request[] = "dumpAndClose lids=0";
    const size_t size = strlen(request);
    bool ok = send(fd, request, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    char packet[sizeof(qvhw::logwire::ReadHeader) + qvhw::logwire::kMaxPayload];
    // The log daemon takes every queued line before it reads a request, so the answer
    // holds what was sent before it.
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kAnswerTimeoutMs) != 1) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, packet, sizeof packet, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        qvhw::logwire::ReadHeader header;
        if (static_cast<size_t>(n) < sizeof header) continue;
        memcpy(&header, packet, sizeof header);
        const size_t at = std::min<size_t>(header.hdrSize, static_cast<size_t>(n));
        int prio = 0;
        std::string tag, message;
        if (qvhw::logwire::splitPayload(packet + at, static_cast<size_t>(n) - at, &prio, &tag,
                                        &message)) {
            messages->push_back(message);
        }
    }
    close(fd);
    return ok;
}

}  // namespace qvhwctl
