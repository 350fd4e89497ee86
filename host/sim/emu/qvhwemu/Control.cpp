// qvhwemu's control socket: one request per connection, answered on the main thread.
#include "Control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ModelView.h"
#include "qvhw/SendWithFd.h"

namespace qvhw {
namespace emu {
namespace {

constexpr size_t kMaxRequest = 64 * 1024;

// The whole of a short answer in one message with `fd` attached.
void sendWithFd(int client, const std::string& text, int fd) {
    ssize_t ignored = qvhw::sendWithFd(client, text.data(), text.size(), fd);
    (void)ignored;
}

}  // namespace

std::string runBoardControl(const ModelList& models, const std::vector<std::string>& args) {
    std::string names;
    for (const auto& m : models) names += " " + m.first;
    if (args.empty()) return "models:" + names + "\n";
    // A board verb that a model answers whole (`key ...`, the radio key chip's).
    for (const RegisteredDriver& driver : registeredDrivers()) {
        if (driver.verb.empty() || driver.verb != args[0]) continue;
        for (const auto& m : models) {
            if (m.first == driver.name) return m.second->control(args);
        }
        return "error: " + args[0] + ": this board has no " + driver.name + " (no [" + driver.name +
               "] section in its hardware.conf)\n";
    }
    for (const auto& m : models) {
        if (m.first != args[0]) continue;
        if (args.size() == 1) return stateText(m.first, *m.second->snapshot());
        return m.second->control(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return "error: no model '" + args[0] + "' on this board (models:" + names + ")\n";
}

ControlServer::~ControlServer() {
    close();
}

bool ControlServer::listen(const std::string& path, std::string* error) {
    // A run dir too deep for sun_path is named through its folder (UnixAddress.h).
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (mFd < 0 || bindUnix(mFd, path) != 0 || ::listen(mFd, 8) != 0) {
        *error = path + ": cannot listen: " + strerror(errno);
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
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The request is read whole before it is judged: a refusal closed on unread bytes
    // would reach the client as a connection reset instead of the answer.
    std::string request;
    char buf[4096];
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0 && request.size() < kMaxRequest) {
        request.append(buf, static_cast<size_t>(n));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string answer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        answer = "error: permission denied: only uid " + std::to_string(geteuid()) +
                 " (who runs the board) or root may control it\n";
    } else if (n < 0 || request.size() >= kMaxRequest) {
        answer = "error: incomplete request\n";
    } else {
        std::vector<std::string> args;
        size_t at = 0;
        for (size_t nul; (nul = request.find('\0', at)) != std::string::npos; at = nul + 1) {
            args.push_back(request.substr(at, nul - at));
        }
        if (args.size() == 1 && args[0] == "userns" && mUserNs >= 0) {
            sendWithFd(client, "ok\n" + mUserNsMaps, mUserNs);
            ::close(client);
            return;
        }
        answer = handler(args);
    }
    for (size_t at = 0; at < answer.size();) {
        ssize_t n = send(client, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(client);
}

void ControlServer::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (!mPath.empty()) unlink(mPath.c_str());
    mPath.clear();
}

}  // namespace emu
}  // namespace qvhw
