// qvhwemu's control socket: one request per connection, answered on the main thread.
#include "Control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvhw {
namespace emu {
namespace {

constexpr size_t kMaxRequest = 64 * 1024;

}  // namespace

ControlServer::~ControlServer() {
    close();
}

bool ControlServer::listen(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL that strcpy writes, so a path of exactly its size is
    // refused too.
    if (path.size() >= sizeof addr.sun_path) {
        *error = path + ": path too long for a UNIX socket";
        return false;
    }
    strcpy(addr.sun_path, path.c_str());
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind() fails if the path exists, so a socket file left by an earlier run is removed first.
    unlink(path.c_str());
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(mFd, 8) != 0) {
        *error = path + ": cannot listen: " + strerror(errno);
        // Comes after the error text is built, since closing can change errno.
        close();
        return false;
    }
    chmod(path.c_str(), 0666);  // access is decided by the peer's uid in serveOne()
    mPath = path;
    return true;
}

void ControlServer::serveOne(const Handler& handler) {
    int client = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // serveOne() blocks its caller, so a stalled read or send gives up after 2 seconds; the limit
    // is per call, not for the whole exchange.
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string answer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        answer = "error: only uid " + std::to_string(geteuid()) +
                 " (who runs the board) or root may control it\n";
    } else {
        std::string request;
        char buf[4096];
        ssize_t n;
        while ((n = read(client, buf, sizeof buf)) > 0 && request.size() < kMaxRequest) {
            request.append(buf, static_cast<size_t>(n));
        }
        // A client that never shuts its side down ends up here, as its read times out with -1. A
        // request of exactly kMaxRequest bytes is refused too.
        if (n < 0 || request.size() >= kMaxRequest) {
            answer = "error: incomplete request\n";
        } else {
            std::vector<std::string> args;
            size_t at = 0;
            // Only text ended by a NUL becomes an argument, and two NULs in a row give an empty
            // one.
            for (size_t nul; (nul = request.find('\0', at)) != std::string::npos; at = nul + 1) {
                args.push_back(request.substr(at, nul - at));
            }
            answer = handler(args);
        }
    }
    for (size_t at = 0; at < answer.size();) {
        // send() may take only part of the answer. MSG_NOSIGNAL turns a vanished client into an
        // error instead of a SIGPIPE.
        ssize_t n = send(client, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(client);
}

// Resetting both members makes a second call, such as the destructor's after an explicit close, do
// nothing.
void ControlServer::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (!mPath.empty()) unlink(mPath.c_str());
    mPath.clear();
}

}  // namespace emu
}  // namespace qvhw
