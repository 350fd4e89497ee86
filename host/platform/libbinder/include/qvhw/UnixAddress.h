// UNIX socket addresses for paths of any length: the binder endpoints, and every host
// program's other sockets (the simulated chip's, qvhwemu's control socket, qvhwctl sim).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvhw {

// The address of the socket at `path`. sun_path holds 107 characters; a longer path is
// named through its folder's open descriptor ("/proc/self/fd/N/NAME", resolved by the
// kernel for bind(), connect() and sendto() alike), so that instance folders deep in a
// test tree or a home directory work. The descriptor stays open while the object lives:
// keep it until the call that uses the address has returned.
class UnixAddress {
  public:
    explicit UnixAddress(const std::string& path) {
        mAddr.sun_family = AF_UNIX;
        std::string name = path;
        if (path.size() >= sizeof mAddr.sun_path) {
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) {
                mError = ENAMETOOLONG;
                return;
            }
            const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
            mDirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (mDirFd < 0) {
                mError = errno;
                return;
            }
            name = "/proc/self/fd/" + std::to_string(mDirFd) + path.substr(slash);
            if (name.size() >= sizeof mAddr.sun_path) {
                mError = ENAMETOOLONG;  // the socket's own name is too long
                return;
            }
        }
        memcpy(mAddr.sun_path, name.c_str(), name.size() + 1);
    }
    ~UnixAddress() {
        if (mDirFd >= 0) close(mDirFd);
    }
    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;

    // 0, or why the path cannot be named: ENAMETOOLONG (a long path without a folder, or
    // a name too long on its own), or the errno of opening the folder (ENOENT ...).
    int error() const { return mError; }
    bool ok() const { return mError == 0; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&mAddr); }
    socklen_t size() const { return sizeof mAddr; }
    // What sun_path holds: the path itself, or its name through the folder's descriptor.
    const char* name() const { return mAddr.sun_path; }

  private:
    sockaddr_un mAddr{};
    int mDirFd = -1;
    int mError = 0;
};

// bind(), connect() and sendto() on the socket at `path`, of any length; they answer as
// the calls do (-1 with errno set, also when the path cannot be named).
inline int bindUnix(int fd, const std::string& path) {
    const UnixAddress address(path);
    if (!address.ok()) {
        errno = address.error();
        return -1;
    }
    return bind(fd, address.get(), address.size());
}

inline int connectUnix(int fd, const std::string& path) {
    const UnixAddress address(path);
    if (!address.ok()) {
        errno = address.error();
        return -1;
    }
    return connect(fd, address.get(), address.size());
}

inline ssize_t sendToUnix(int fd, const void* data, size_t size, int flags,
                          const std::string& path) {
    const UnixAddress address(path);
    if (!address.ok()) {
        errno = address.error();
        return -1;
    }
    return sendto(fd, data, size, flags, address.get(), address.size());
}

}  // namespace qvhw
