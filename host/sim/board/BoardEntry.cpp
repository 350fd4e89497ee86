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
#include <sstream>

#include "BoardUsers.h"

namespace qvhw {

namespace {

// "uid_map" or "gid_map" lines after their title in the answer; false when malformed.
bool parseRanges(std::istringstream& in, BoardEntry::Range* ranges, int* count) {
    *count = 0;
    std::string line;
    while (in.peek() != EOF && in.peek() != 'g' && std::getline(in, line)) {
        std::istringstream fields(line);
        BoardEntry::Range r;
        if (!(fields >> r.inside >> r.outside >> r.count) || *count >= 4) return false;
        ranges[(*count)++] = r;
    }
    return *count > 0;
}

// The host id of board id `id`, or -1.
int64_t outside(const BoardEntry::Range* ranges, int count, uint32_t id) {
    for (int i = 0; i < count; ++i) {
        if (id >= ranges[i].inside && id - ranges[i].inside < ranges[i].count) {
            return int64_t(ranges[i].outside) + (id - ranges[i].inside);
        }
    }
    return -1;
}

// The namespace as a descriptor, and the answer's text in *text.
int requestBoardUserNs(const std::string& runDir, std::string* text, std::string* error) {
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
    if (answer.rfind("ok\n", 0) == 0 && userNs >= 0) {
        *text = answer;
        return userNs;
    }
    if (userNs >= 0) close(userNs);
    if (answer.rfind("error: ", 0) == 0) answer.erase(0, 7);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    *error = answer.empty() ? "the board did not answer" : answer;
    return -1;
}

}  // namespace

bool requestBoardEntry(const std::string& runDir, BoardEntry* entry, std::string* error) {
    std::string text;
    const int userNs = requestBoardUserNs(runDir, &text, error);
    if (userNs < 0) return false;
    // "ok\nuid_map\nLINES...gid_map\nLINES..."
    std::istringstream in(text);
    std::string ok, title;
    bool parsed = std::getline(in, ok) && std::getline(in, title) && title == "uid_map" &&
                  parseRanges(in, entry->uids, &entry->uidRanges) && std::getline(in, title) &&
                  title == "gid_map" && parseRanges(in, entry->gids, &entry->gidRanges);
    if (!parsed) {
        close(userNs);
        *error = "the board's answer holds no id map";
        return false;
    }
    entry->userNs = userNs;
    return true;
}

int enterBoard(const BoardEntry& entry, uid_t uid, gid_t gid) {
    const bool shell = uid == kShellId;
    const size_t groupCount = shell ? std::size(kShellGroups) : 0;
    gid_t groups[std::size(kShellGroups)];
    for (size_t i = 0; i < groupCount; ++i) groups[i] = kShellGroups[i];
    if (setns(entry.userNs, CLONE_NEWUSER) != 0) {
        if (errno != EINVAL) return errno;
        // More than one thread: the host ids of the board ids, which the kernel shows the
        // board as those board ids.
        const int64_t hostUid = outside(entry.uids, entry.uidRanges, uid);
        const int64_t hostGid = outside(entry.gids, entry.gidRanges, gid);
        if (hostUid < 0 || hostGid < 0) return EINVAL;
        for (size_t i = 0; i < groupCount; ++i) {
            const int64_t g = outside(entry.gids, entry.gidRanges, groups[i]);
            if (g < 0) return EINVAL;
            groups[i] = gid_t(g);
        }
        uid = uid_t(hostUid);
        gid = gid_t(hostGid);
    }
    // The board's root now (or the host's): only the ids the board's map knows are taken.
    if (setgroups(groupCount, groupCount > 0 ? groups : nullptr) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace qvhw
