// The writer's side of the board's log socket (LogSocket.h). A line costs one system call,
// the send: the socket is connected once, the thread id is kept by the thread, and no lock
// is taken, so the threads of a busy process never wait on each other to log.
#include "LogSocket.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qvhw/LogWire.h"
#include "qvhw/UnixAddress.h"

namespace qvhw {
namespace {

// The connection to one instance's log socket. A replaced connection is never freed or
// closed, since another thread may be sending on it at that moment, but kept on a list
// (so a leak check sees it held): an instance changes only when a test names another
// one, and a dead log daemon is connected to again once by the next line.
struct Connection {
    std::string device;
    int fd;
    Connection* retired = nullptr;  // the connection replaced before this one
};

std::atomic<Connection*> gConnection{nullptr};
std::atomic<Connection*> gRetired{nullptr};

void retire(Connection* c) {
    c->retired = gRetired.load(std::memory_order_relaxed);
    while (!gRetired.compare_exchange_weak(c->retired, c, std::memory_order_release)) {
    }
}
// Entries that found the socket full since the last count that went out.
std::atomic<uint64_t> gDropped{0};

thread_local pid_t tTid = 0;

void forgetTidInChild() {
    tTid = 0;
}

int connectTo(const char* device) {
    UnixAddress address(logwire::socketPath(device, "logdw"));
    if (!address.ok()) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, address.get(), address.size()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Connection* connection(const char* device) {
    Connection* current = gConnection.load(std::memory_order_acquire);
    if (current != nullptr && current->device == device) return current;
    const int fd = connectTo(device);
    if (fd < 0) return nullptr;
    Connection* fresh = new Connection{device, fd};
    if (gConnection.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
        if (current != nullptr) retire(current);
        return fresh;
    }
    close(fd);  // another thread connected first
    delete fresh;
    return current;
}

// The kernel lets a process speak for another only with CAP_SYS_ADMIN; without it the
// datagram goes with the sender's own credentials.
ssize_t sendAs(int fd, const char* data, size_t size, pid_t asPid) {
    if (asPid > 0 && asPid != getpid()) {
        iovec iov{const_cast<char*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred{asPid, getuid(), getgid()};
        memcpy(CMSG_DATA(c), &cred, sizeof cred);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0 || (errno != EPERM && errno != ESRCH)) return n;
    }
    return send(fd, data, size, MSG_NOSIGNAL);
}

// Builds the datagram in `out` (header, priority, tag, NUL, message, NUL); its size.
size_t datagram(char* out, uint8_t id, const timespec& when, int prio, const char* tag,
                const char* message, size_t messageLen) {
    logwire::WriteHeader header{id, static_cast<uint16_t>(cachedTid()),
                                static_cast<uint32_t>(when.tv_sec),
                                static_cast<uint32_t>(when.tv_nsec)};
    memcpy(out, &header, sizeof header);
    char* payload = out + sizeof header;
    size_t at = 0;
    payload[at++] = static_cast<char>(prio);
    const size_t tagLen = strnlen(tag, logwire::kMaxPayload - 3);
    memcpy(payload + at, tag, tagLen);
    at += tagLen;
    payload[at++] = '\0';
    const size_t room = logwire::kMaxPayload - 1 - at;
    if (messageLen > room) messageLen = room;
    memcpy(payload + at, message, messageLen);
    at += messageLen;
    payload[at++] = '\0';
    return sizeof header + at;
}

}  // namespace

pid_t cachedTid() {
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetTidInChild) == 0;
    (void)registered;
    if (tTid == 0) tTid = static_cast<pid_t>(syscall(SYS_gettid));
    return tTid;
}

SendResult sendLogEntry(const char* device, uint8_t id, const timespec& when, int prio,
                        const char* tag, const char* message, size_t messageLen, pid_t asPid) {
    Connection* c = connection(device);
    if (c == nullptr) return SendResult::kNoDaemon;
    char buf[sizeof(logwire::WriteHeader) + logwire::kMaxPayload];
    // The entries lost to a full socket are told first, as the platform's liblog does:
    // one "liblog" line whose text is the count, once the socket takes lines again.
    const uint64_t dropped = gDropped.load(std::memory_order_relaxed);
    if (dropped > 0) {
        const std::string count = std::to_string(dropped);
        size_t n = datagram(buf, logwire::kMain, when, 4 /* INFO */, "liblog", count.data(),
                            count.size());
        if (sendAs(c->fd, buf, n, 0) == static_cast<ssize_t>(n)) {
            gDropped.fetch_sub(dropped, std::memory_order_relaxed);
        } else {
            gDropped.fetch_add(1, std::memory_order_relaxed);
            return SendResult::kDropped;
        }
    }
    size_t n = datagram(buf, id, when, prio, tag, message, messageLen);
    for (;;) {
        ssize_t sent = sendAs(c->fd, buf, n, asPid);
        if (sent == static_cast<ssize_t>(n)) return SendResult::kSent;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN)) {
            // The log daemon is gone (its board stopped, or it is restarting): the next
            // line connects again.
            Connection* expected = c;
            if (gConnection.compare_exchange_strong(expected, nullptr)) retire(c);
            return SendResult::kNoDaemon;
        }
        gDropped.fetch_add(1, std::memory_order_relaxed);
        return SendResult::kDropped;
    }
}

}  // namespace qvhw
