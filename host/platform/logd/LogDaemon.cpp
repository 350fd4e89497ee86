// The board's log daemon (LogDaemon.h): one poll loop over the writers' socket, the
// readers' and the control socket, and every connection.
#include "LogDaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "qvhw/LogFormat.h"
#include "qvhw/LogWire.h"
#include "qvhw/SendWithFd.h"
#include "qvhw/UnixAddress.h"

namespace qvhw {
namespace logd {
namespace {

constexpr size_t kBatch = 64;         // datagrams a receive takes at most
constexpr size_t kMaxRequest = 1024;  // a reader's or a command's request
constexpr uint32_t kAllKept =
        (1u << logwire::kMain) | (1u << logwire::kSystem) | (1u << logwire::kCrash);

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

bool writeFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In the child: a network namespace of its own (made in a user namespace of its own where
// this process may not make one at once: a normal user, or root without capabilities),
// where the queue length can be set for the socket made there. The socket keeps that
// length wherever it is used from. The user namespace needs no uid map: its owner has
// what the network namespace's settings ask for.
int queuedSocketInChild() {
    if (unshare(CLONE_NEWNET) != 0 && (unshare(CLONE_NEWUSER) != 0 || unshare(CLONE_NEWNET) != 0)) {
        return -1;
    }
    if (!writeFile("/proc/sys/net/unix/max_dgram_qlen", std::to_string(LogDaemon::kWriterQueue))) {
        return -1;
    }
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int receiveFd(int channel) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

void sendFd(int channel, int fd) {
    const char byte = 1;
    ssize_t ignored = qvhw::sendWithFd(channel, &byte, 1, fd);
    (void)ignored;
}

int listenOn(const std::string& path, int type, std::string* error) {
    unlink(path.c_str());
    UnixAddress address(path);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!address.ok() || fd < 0 || bind(fd, address.get(), address.size()) != 0 ||
        (type != SOCK_DGRAM && listen(fd, 16) != 0)) {
        *error = path + ": " + strerror(address.ok() ? errno : address.error());
        if (fd >= 0) close(fd);
        return -1;
    }
    // Every board process may log and read the log, as on the board (0666 sockets).
    chmod(path.c_str(), 0666);
    return fd;
}

// "MM-DD HH:MM:SS.mmm PID TID P TAG: line" for each line of the entry's message.
std::string fileLines(const LogEntry& e) {
    int prio = 0;
    std::string tag, message;
    logwire::splitPayload(e.payload.data(), e.payload.size(), &prio, &tag, &message);
    timespec when{static_cast<time_t>(e.sec), static_cast<long>(e.nsec)};
    const std::string prefix =
            logLinePrefix(when, e.pid, static_cast<pid_t>(e.tid), prio, tag.c_str());
    std::string out;
    for (const std::string& line : splitLogMessage(message)) out += prefix + line + "\n";
    return out;
}

}  // namespace

int makeWriterSocket(std::string* warning) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) == 0) {
        pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            int fd = queuedSocketInChild();
            if (fd >= 0) sendFd(channel[1], fd);
            _exit(fd >= 0 ? 0 : 1);
        }
        close(channel[1]);
        int fd = -1;
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) fd = receiveFd(channel[0]);
        }
        close(channel[0]);
        if (fd >= 0) return fd;
    }
    *warning =
            "the log socket queues the host's default of datagrams "
            "(net.unix.max_dgram_qlen): no network namespace of its own could be made; "
            "lines of a burst may be dropped (and counted)";
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

struct LogDaemon::Client {
    int fd = -1;
    bool reader = false;
    bool privileged = false;  // may read every uid's entries and clear the buffers
    bool requested = false;
    bool blocked = false;  // its socket is full: wait until it can take more
    long long deadlineMs = 0;
    Selection selection;
    uint64_t cursor = 0;
    uint64_t endSeq = 0;  // a dump ends after this entry; 0 while it streams
};

LogDaemon::LogDaemon(Options options)
    : mOptions(std::move(options)),
      mBuffer(mOptions.bufferSize),
      mFile(mOptions.device + "/log", mOptions.fileLimit, mOptions.fileKeep) {}

LogDaemon::~LogDaemon() {
    for (auto& c : mClients) close(c->fd);
    for (int fd : {mWriters, mReaders, mControl}) {
        if (fd >= 0) close(fd);
    }
}

bool LogDaemon::start(std::string* error) {
    const std::string dir = mOptions.device + "/socket";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    std::string warning;
    mWriters = makeWriterSocket(&warning);
    if (!warning.empty()) fprintf(stderr, "logd: %s\n", warning.c_str());
    const std::string writers = logwire::socketPath(mOptions.device, "logdw");
    unlink(writers.c_str());
    UnixAddress address(writers);
    const int on = 1;
    if (mWriters < 0 || !address.ok() || bind(mWriters, address.get(), address.size()) != 0 ||
        setsockopt(mWriters, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        fcntl(mWriters, F_SETFL, O_NONBLOCK) != 0) {
        *error = writers + ": " + strerror(address.ok() ? errno : address.error());
        return false;
    }
    chmod(writers.c_str(), 0222);
    mReaders = listenOn(logwire::socketPath(mOptions.device, "logdr"), SOCK_SEQPACKET, error);
    if (mReaders < 0) return false;
    mControl = listenOn(logwire::socketPath(mOptions.device, "logd"), SOCK_STREAM, error);
    return mControl >= 0;
}

int32_t LogDaemon::boardPid(int32_t pid) {
    const long long now = nowMs();
    auto it = mPids.find(pid);
    if (it != mPids.end() && now - it->second.atMs < 1000) return it->second.pid;
    if (mPids.size() > 4096) mPids.clear();
    // A process in the board's sandbox sees itself by the last pid of its NSpid line.
    int32_t seen = pid;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        for (int32_t p; fields >> p;) seen = p;
        break;
    }
    mPids[pid] = Known{seen, now};
    return seen;
}

void LogDaemon::keep(const char* data, size_t size, int32_t pid, uint32_t uid, bool* any) {
    logwire::WriteHeader header;
    if (size < sizeof header + 1) return;
    memcpy(&header, data, sizeof header);
    // Radio and events lines are kept in main (LogWire.h); an unknown id goes.
    uint8_t lid = header.id;
    if (lid == logwire::kRadio || lid == logwire::kEvents) lid = logwire::kMain;
    if (!LogBuffer::kept(lid)) return;
    LogEntry e;
    e.lid = lid;
    e.pid = boardPid(pid);
    e.tid = header.tid;
    e.uid = uid;
    e.sec = header.sec;
    e.nsec = header.nsec;
    e.payload.assign(data + sizeof header, std::min(size - sizeof header, logwire::kMaxPayload));
    mPending.push_back(fileLines(e));
    mBuffer.add(std::move(e));
    *any = true;
}

void LogDaemon::drainWriters() {
    static char buffers[kBatch][sizeof(logwire::WriteHeader) + logwire::kMaxPayload + 1];
    static char controls[kBatch][CMSG_SPACE(sizeof(ucred))];
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    bool any = false;
    for (;;) {
        for (size_t i = 0; i < kBatch; ++i) {
            iovs[i] = {buffers[i], sizeof buffers[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls[i];
            msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int n = recvmmsg(mWriters, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            const ucred* cred = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                }
            }
            // Who sent it is the kernel's word; a datagram without it is not kept.
            if (cred == nullptr) continue;
            size_t size = std::min<size_t>(msgs[i].msg_len, sizeof buffers[i] - 1);
            keep(buffers[i], size, cred->pid, cred->uid, &any);
        }
        // A short batch emptied the queue: no second receive only to hear so.
        if (static_cast<size_t>(n) < kBatch) break;
    }
    if (!mPending.empty()) {
        mFile.append(mPending);
        mPending.clear();
    }
    if (!any) return;
    for (auto& c : mClients) {
        if (c->reader && c->requested && !c->blocked) serve(*c);
    }
}

void LogDaemon::accept(int listener, bool reader) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (mClients.size() >= kMaxClients) {
        // Full: the connection that has waited longest without asking anything makes
        // room (a real client asks at once), else the new one is turned away.
        Client* idle = nullptr;
        for (auto& c : mClients) {
            if (!c->requested && c->fd >= 0 &&
                (idle == nullptr || c->deadlineMs < idle->deadlineMs)) {
                idle = c.get();
            }
        }
        if (idle == nullptr) {
            close(fd);
            return;
        }
        close(idle->fd);
        idle->fd = -1;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->reader = reader;
    // As the platform's log daemon: root, system and the log user or group read every
    // line; any other client only its own uid's (a stranger to the board, the overflow
    // uid, none).
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
        constexpr uid_t kSystem = 1000, kLog = 1007;
        c->privileged = cred.uid == 0 || cred.uid == kSystem || cred.uid == kLog || cred.gid == 0 ||
                        cred.gid == kSystem || cred.gid == kLog;
        gid_t groups[64];
        socklen_t size = sizeof groups;
        if (!c->privileged && getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0) {
            for (size_t i = 0; i < size / sizeof(gid_t); ++i) c->privileged |= groups[i] == kLog;
        } else if (!c->privileged && cred.pid > 0) {
            // qemu's user-mode emulator (the arm64 build) does not pass SO_PEERGROUPS on;
            // the peer's groups are then those its status shows.
            std::ifstream status("/proc/" + std::to_string(cred.pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.compare(0, 7, "Groups:") != 0) continue;
                std::istringstream ids(line.substr(7));
                for (unsigned long id; ids >> id;) c->privileged |= id == kLog;
                break;
            }
        }
        c->selection.uid = c->privileged ? -1 : int64_t(cred.uid);
    }
    c->deadlineMs = nowMs() + kRequestTimeoutMs;
    mClients.push_back(std::move(c));
}

std::string LogDaemon::command(const std::string& request) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    std::vector<unsigned> ids;
    for (unsigned id; in >> id;) ids.push_back(id);
    if (ids.empty() || (verb != "clear" && verb != "getLogSize" && verb != "getLogSizeUsed")) {
        return "Invalid command";
    }
    for (unsigned id : ids) {
        if (!LogBuffer::kept(id)) return "Invalid buffer " + std::to_string(id);
    }
    if (verb == "clear") {
        for (unsigned id : ids) mBuffer.clear(id);
        return "success";
    }
    std::string out;
    for (unsigned id : ids) {
        if (!out.empty()) out += " ";
        out += std::to_string(verb == "getLogSize" ? mBuffer.size(id) : mBuffer.used(id));
    }
    return out;
}

void LogDaemon::readRequest(Client& c) {
    char buf[kMaxRequest + 1];
    ssize_t n = recv(c.fd, buf, kMaxRequest, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        c.endSeq = c.cursor = 0;
        close(c.fd);
        c.fd = -1;
        return;
    }
    const std::string request(buf, static_cast<size_t>(n));
    if (!c.reader) {
        // A command is answered and the connection closed; the answer is short enough
        // for any socket's buffer.
        // Only a client with log rights may clear the buffers; their sizes are anyone's.
        const bool clearing = request.compare(0, 5, "clear") == 0;
        const std::string answer =
                clearing && !c.privileged ? "Permission Denied" : command(request);
        send(c.fd, answer.data(), answer.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        close(c.fd);
        c.fd = -1;
        return;
    }
    // "stream" or "dumpAndClose", then lids=ID,ID tail=N start=SEC.NSEC pid=N.
    std::istringstream in(request);
    bool dump = false;
    size_t tail = 0;
    c.selection.lidMask = kAllKept;
    for (std::string word; in >> word;) {
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq),
                          value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (word == "dumpAndClose") {
            dump = true;
        } else if (key == "lids") {
            c.selection.lidMask = 0;
            std::istringstream ids(value);
            for (std::string id; std::getline(ids, id, ',');) {
                const unsigned v = static_cast<unsigned>(atoi(id.c_str()));
                if (v < 32) c.selection.lidMask |= 1u << v;
            }
        } else if (key == "tail") {
            tail = static_cast<size_t>(strtoull(value.c_str(), nullptr, 10));
        } else if (key == "start") {
            char* end = nullptr;
            c.selection.startSec = strtoull(value.c_str(), &end, 10);
            if (end != nullptr && *end == '.')
                c.selection.startNsec = static_cast<uint32_t>(strtoul(end + 1, nullptr, 10));
        } else if (key == "pid") {
            c.selection.pid = atoi(value.c_str());
        }
    }
    c.requested = true;
    c.cursor = tail > 0 ? mBuffer.tailStart(tail, c.selection) : 0;
    // A dump ends with the newest entry there is now; nothing newer is waited for.
    c.endSeq = dump ? mBuffer.lastSeq() : 0;
    if (dump && c.endSeq == 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    serve(c);
}

void LogDaemon::serve(Client& c) {
    char packet[sizeof(logwire::ReadHeader) + logwire::kMaxPayload];
    c.blocked = false;
    for (;;) {
        const LogEntry* e = mBuffer.next(c.cursor, c.selection);
        if (e == nullptr || (c.endSeq != 0 && e->seq > c.endSeq)) break;
        logwire::ReadHeader header{static_cast<uint16_t>(e->payload.size()),
                                   sizeof(logwire::ReadHeader),
                                   e->pid,
                                   e->tid,
                                   e->sec,
                                   e->nsec,
                                   e->lid,
                                   e->uid};
        memcpy(packet, &header, sizeof header);
        memcpy(packet + sizeof header, e->payload.data(), e->payload.size());
        ssize_t n =
                send(c.fd, packet, sizeof header + e->payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A reader that does not keep up holds its place, not the daemon: entries
            // that go meanwhile are not shown to it.
            c.blocked = true;
            return;
        }
        if (n < 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.cursor = e->seq;
    }
    if (c.endSeq != 0) {
        close(c.fd);
        c.fd = -1;
    }
}

void LogDaemon::run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({mWriters, POLLIN, 0});
        fds.push_back({mReaders, POLLIN, 0});
        fds.push_back({mControl, POLLIN, 0});
        long long wakeMs = -1;
        for (auto& c : mClients) {
            short events = c->requested ? (c->blocked ? POLLOUT : 0) : POLLIN;
            fds.push_back({c->fd, events, 0});
            if (!c->requested && (wakeMs < 0 || c->deadlineMs < wakeMs)) wakeMs = c->deadlineMs;
        }
        int timeout = wakeMs < 0 ? -1 : static_cast<int>(std::max(0LL, wakeMs - nowMs()));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        // Entries first: whatever a writer sent before a reader asked is in the answer.
        if (fds[0].revents & POLLIN) drainWriters();
        if (fds[1].revents & POLLIN) accept(mReaders, true);
        if (fds[2].revents & POLLIN) accept(mControl, false);
        const long long now = nowMs();
        bool drained = false;
        for (size_t i = 3; i < fds.size(); ++i) {
            Client& c = *mClients[i - 3];
            if (c.fd < 0) continue;
            const short r = fds[i].revents;
            if (!c.requested) {
                if (r & (POLLIN | POLLHUP | POLLERR)) {
                    // A datagram can have come in after the poll looked at the writers'
                    // socket but before the request that its writer sent after it.
                    if (!drained) drainWriters();
                    drained = true;
                    readRequest(c);
                } else if (now >= c.deadlineMs) {
                    close(c.fd);
                    c.fd = -1;
                }
            } else if (r & (POLLHUP | POLLERR)) {
                close(c.fd);
                c.fd = -1;
            } else if (r & POLLOUT) {
                serve(c);
            }
        }
        // A streaming reader that hung up is seen by its POLLHUP; one that never asks
        // for more waits for entries, and costs nothing meanwhile.
        std::vector<std::unique_ptr<Client>> open;
        for (auto& c : mClients) {
            if (c->fd >= 0) open.push_back(std::move(c));
        }
        mClients.swap(open);
    }
}

}  // namespace logd
}  // namespace qvhw
