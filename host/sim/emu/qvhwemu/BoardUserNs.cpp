// The board's user namespace: the owner's subordinate ids, the maps, the namespace's fd.
#include "BoardUserNs.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ParseNumber.h"

namespace qvhw {
namespace emu {
namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeWhole(const std::string& path, const std::string& text, std::string* error) {
    // A map must be written in one write(2).
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (!ok) *error = path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return ok;
}

// Runs newuidmap/newgidmap PID 0 OWNER 1 1 START COUNT and waits for it.
bool runMapTool(const std::string& tool, pid_t pid, unsigned long owner, const IdRange& range,
                std::string* error) {
    const unsigned long count = std::min(range.count, BoardIdMap::kBoardIds);
    std::vector<std::string> args = {tool,
                                     std::to_string(pid),
                                     "0",
                                     std::to_string(owner),
                                     "1",
                                     "1",
                                     std::to_string(range.start),
                                     std::to_string(count)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *error = "fork: " + std::string(strerror(errno));
        return false;
    }
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *error = tool + " refused the board's map (" + args[2] + " " + args[3] + " 1 1 " + args[6] +
             " " + args[7] + ")";
    return false;
}

}  // namespace

bool subordinateRange(const std::string& text, uid_t owner, const std::string& ownerName,
                      IdRange* range) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string who = line.substr(0, a);
        if (who != ownerName && who != std::to_string(owner)) continue;
        IdRange r;
        if (!parseInteger(line.substr(a + 1, b - a - 1), &r.start, 1UL, 0xfffffffeUL) ||
            !parseInteger(line.substr(b + 1), &r.count, 1UL, 0xfffffffeUL)) {
            continue;
        }
        *range = r;
        return true;
    }
    return false;
}

uid_t BoardIdMap::hostUid(uid_t boardUid) const {
    if (boardUid == 0) return mOwnerUid;
    if (boardUid > std::min(mUids.count, kBoardIds)) return uid_t(-1);
    return uid_t(mUids.start + boardUid - 1);
}

gid_t BoardIdMap::hostGid(gid_t boardGid) const {
    if (boardGid == 0) return mOwnerGid;
    if (boardGid > std::min(mGids.count, kBoardIds)) return gid_t(-1);
    return gid_t(mGids.start + boardGid - 1);
}

std::string BoardIdMap::uidMap() const {
    return "0 " + std::to_string(mOwnerUid) + " 1\n1 " + std::to_string(mUids.start) + " " +
           std::to_string(std::min(mUids.count, kBoardIds)) + "\n";
}

std::string BoardIdMap::gidMap() const {
    return "0 " + std::to_string(mOwnerGid) + " 1\n1 " + std::to_string(mGids.start) + " " +
           std::to_string(std::min(mGids.count, kBoardIds)) + "\n";
}

bool BoardUserNs::own(const std::vector<BoardPath>& paths, std::string* error) const {
    // The child only makes system calls: qvhwemu may have threads by now.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = "pipe: " + std::string(strerror(errno));
        return false;
    }
    // An emulated qvhwemu (the arm64 build under qemu's user-mode emulator) has the
    // emulator's threads, so its child cannot enter the namespace (EINVAL); a board owned by
    // root then gives its paths the host ids that the map gives the board's ids.
    std::vector<std::pair<uid_t, gid_t>> hostIds;
    for (const BoardPath& p : paths) hostIds.emplace_back(mIds.hostUid(p.uid), mIds.hostGid(p.gid));
    const bool ownerIsRoot = getuid() == 0;
    const pid_t child = fork();
    if (child < 0) {
        *error = "fork: " + std::string(strerror(errno));
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        int failure[2] = {-1, 0};  // the path's index, errno
        bool inside = true;
        if (setns(mFd, CLONE_NEWUSER) != 0) {
            if (errno == EINVAL && ownerIsRoot) {
                inside = false;
            } else {
                failure[1] = errno;
            }
        }
        for (size_t i = 0; failure[1] == 0 && i < paths.size(); ++i) {
            const BoardPath& p = paths[i];
            const char* path = p.path.c_str();
            const uid_t uid = inside ? p.uid : hostIds[i].first;
            const gid_t gid = inside ? p.gid : hostIds[i].second;
            int fd = -1;
            if ((p.kind == BoardPath::kDir && mkdir(path, p.mode) != 0 && errno != EEXIST) ||
                (p.kind == BoardPath::kFile &&
                 (fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, p.mode)) < 0) ||
                lchown(path, uid, gid) != 0 || chmod(path, p.mode) != 0) {
                failure[0] = int(i);
                failure[1] = errno;
            }
            if (fd >= 0) close(fd);
        }
        ssize_t ignored = write(report[1], failure, sizeof failure);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    int failure[2] = {-1, EIO};
    ssize_t n;
    while ((n = read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n == sizeof failure && failure[1] == 0) return true;
    const std::string what = failure[0] >= 0 && size_t(failure[0]) < paths.size()
                                     ? paths[failure[0]].path
                                     : std::string("the board's user namespace");
    *error = "cannot give " + what + " its board owner: " + strerror(failure[1]);
    return false;
}

BoardUserNs::~BoardUserNs() {
    if (mFd >= 0) close(mFd);
}

bool BoardUserNs::create(std::string* error) {
    const uid_t owner = getuid();
    const gid_t ownerGid = getgid();
    std::string name = std::to_string(owner);
    if (const passwd* pw = getpwuid(owner)) name = pw->pw_name;
    // Apps start at 10000: a range must reach past them.
    constexpr unsigned long kFewest = 20000;
    IdRange uids, gids;
    std::string missing;
    if (!subordinateRange(readText("/etc/subuid"), owner, name, &uids) || uids.count < kFewest) {
        missing = "/etc/subuid";
    }
    if (!subordinateRange(readText("/etc/subgid"), owner, name, &gids) || gids.count < kFewest) {
        missing += std::string(missing.empty() ? "" : " and ") + "/etc/subgid";
    }
    if (!missing.empty()) {
        *error = "the board's users (system 1000, shell 2000, apps from 10000) need host ids "
                 "of their own: add the line '" +
                 name + ":100000:65536' (a range no other user's overlaps) to " + missing +
                 (owner == 0 ? " (./qvhw setup adds it for root)" : "");
        return false;
    }
    if (owner != 0) {
        for (const char* tool : {"/usr/bin/newuidmap", "/usr/bin/newgidmap"}) {
            if (access(tool, X_OK) != 0) {
                *error = std::string(tool) +
                         " missing: a normal user maps the board's users with it (install "
                         "Debian's uidmap)";
                return false;
            }
        }
    }
    mIds = BoardIdMap(owner, ownerGid, uids, gids);

    // A child makes the namespace and waits in it until the maps are written and its
    // namespace is held by an fd here; it then ends when `hold` closes.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = "pipe: " + std::string(strerror(errno));
        return false;
    }
    if (pipe2(hold, O_CLOEXEC) != 0) {
        *error = "pipe: " + std::string(strerror(errno));
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    // An emulated qvhwemu's child has the emulator's threads and cannot unshare a user
    // namespace (EINVAL): util-linux's unshare, a program of the host, makes it instead and
    // runs a shell there that says so on fd 3 and then waits for fd 4 to close.
    static const char* const kUnshare[] = {"/usr/bin/unshare",
                                           "--user",
                                           "--",
                                           "/bin/sh",
                                           "-c",
                                           "printf '\\001' >&3; exec cat <&4 >/dev/null",
                                           nullptr};
    const pid_t child = fork();
    if (child < 0) {
        *error = "fork: " + std::string(strerror(errno));
        for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
        return false;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        close(hold[1]);
        const int unshared = unshare(CLONE_NEWUSER);
        if (unshared != 0 && errno == EINVAL) {
            // Copies above 4 first, so that neither end is 3 or 4 already.
            const int say = fcntl(ready[1], F_DUPFD, 10), wait = fcntl(hold[0], F_DUPFD, 10);
            if (say >= 0 && wait >= 0 && dup2(say, 3) == 3 && dup2(wait, 4) == 4) {
                execv(kUnshare[0], const_cast<char* const*>(kUnshare));
            }
        }
        char made = unshared == 0 ? 1 : 0;
        ssize_t ignored = write(ready[1], &made, 1);
        (void)ignored;
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char made = 0;
    ssize_t n;
    while ((n = read(ready[0], &made, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    bool ok = n == 1 && made == 1;
    if (!ok) *error = "cannot make the board's user namespace: " + std::string(strerror(EPERM));
    const std::string proc = "/proc/" + std::to_string(child);
    if (ok && owner == 0) {
        ok = writeWhole(proc + "/uid_map", mIds.uidMap(), error) &&
             writeWhole(proc + "/gid_map", mIds.gidMap(), error);
    } else if (ok) {
        ok = runMapTool("/usr/bin/newuidmap", child, owner, uids, error) &&
             runMapTool("/usr/bin/newgidmap", child, ownerGid, gids, error);
    }
    if (ok) {
        mFd = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd < 0) {
            *error = proc + "/ns/user: " + strerror(errno);
            ok = false;
        }
    }
    close(hold[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ok;
}

}  // namespace emu
}  // namespace qvhw
