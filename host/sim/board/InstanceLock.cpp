// The instance folder's lock: flock on DIR/.qvhw-instance, the holder's pid inside.
#include "InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ParseNumber.h"

namespace qvhw {
namespace {

// "qvhwemu run dir\npid N\n": the N, or 0.
pid_t pidInMarker(int fd) {
    // Zero-filled and read one byte short, so the text stays terminated for strstr().
    char buf[128] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    const char* at = strstr(buf, "pid ");
    if (at == nullptr) return 0;
    at += 4;
    pid_t pid = 0;
    // The number must fill its line up to the newline, because parseInteger takes no trailing
    // text.
    return parseInteger(std::string_view(at, strcspn(at, "\n")), &pid, 1, INT_MAX) ? pid : 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
    release();
}

bool InstanceLock::acquire(const std::string& dir, pid_t* holder, std::string* error) {
    // flock conflicts between separate opens even within one process, so a lock still held here
    // would block the new attempt.
    release();
    *holder = 0;
    const std::string path = dir + "/" + kMarker;
    // No O_TRUNC: the lock is not ours yet, and truncating would erase the holder's pid.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since the calls below may change errno.
        int err = errno;
        *holder = pidInMarker(fd);
        close(fd);
        *error = err == EWOULDBLOCK ? dir + " is in use by a running board"
                                    : path + ": " + strerror(err);
        return false;
    }
    const std::string text = "qvhwemu run dir\npid " + std::to_string(getpid()) + "\n";
    // Emptied before writing: "pid 99" over a longer "pid 12345" would otherwise leave "45"
    // behind.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // The descriptor stays open because closing it drops the lock.
    mFd = fd;
    return true;
}

void InstanceLock::release() {
    // The marker and its old pid stay on disk; holder() therefore tests the lock before reading
    // the pid.
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

pid_t InstanceLock::holder(const std::string& dir) {
    const std::string path = dir + "/" + kMarker;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    pid_t pid = 0;
    // A shared lock is refused while a board holds its exclusive one; if granted, close() below
    // gives it back.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        pid = pidInMarker(fd);
        if (pid == 0) pid = -1;
    }
    close(fd);
    return pid;
}

}  // namespace qvhw
