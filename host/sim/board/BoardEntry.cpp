// Entering a running board: its user namespace from qvhwemu, then the board user's ids.
#include "BoardEntry.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "BoardUsers.h"

namespace qvhw {

int requestBoardUserNs(const std::string& runDir, std::string* error) {
    // Named through the folder's descriptor, so that a run dir deeper than sun_path works.
    const int dir = open(runDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = runDir + ": " + strerror(errno);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/emu.sock", dir);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char request[] = "userns";
    bool sent = fd >= 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                shutdown(fd, SHUT_WR) == 0;
    const int saved = errno;
    close(dir);
    if (!sent) {
        *error = runDir + "/emu.sock: " + strerror(saved) + " (is the board running?)";
        if (fd >= 0) close(fd);
        return -1;
    }
    std::string answer;
    int userNs = -1;
    for (;;) {
        char buf[512];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int received = -1;
            memcpy(&received, CMSG_DATA(c), sizeof received);
            if (userNs >= 0) close(userNs);
            userNs = received;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer == "ok\n" && userNs >= 0) return userNs;
    if (userNs >= 0) close(userNs);
    if (answer.rfind("error: ", 0) == 0) answer.erase(0, 7);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    *error = answer.empty() ? "the board did not answer" : answer;
    return -1;
}

int enterBoard(int userNs, uid_t uid, gid_t gid) {
    if (setns(userNs, CLONE_NEWUSER) != 0) return errno;
    // The board's root now: only the ids the board's map knows can be taken.
    const bool shell = uid == kShellId;
    if (setgroups(shell ? std::size(kShellGroups) : 0, shell ? kShellGroups : nullptr) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace qvhw
