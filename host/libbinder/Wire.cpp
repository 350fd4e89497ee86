// Message framing over SOCK_SEQPACKET UNIX sockets, and endpoint sockets.
#include "Wire.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

namespace android {
namespace hostbinder {

// Moves whole messages between processes, one per packet: header, data, then object records, with
// descriptors as ancillary data. sendMessage gathers these parts without copying the data;
// receiveMessage checks the sizes and leaves pointers into the calling thread's buffer, good only
// until that thread receives again. Received descriptors belong to the InMessage until a caller
// takes them. connectEndpoint and listenEndpoint make the sockets, both using SocketAddress for
// long paths. Endpoint names are limited to characters that keep them a single path component.
bool validEndpointName(const char* name, size_t max) {
    // Looks one byte past the limit to tell a full name from a long one: with max 4, "abcd" gives
    // 4 and passes, "abcde" gives 5 and fails.
    size_t len = strnlen(name, max + 1);
    if (len == 0 || len > max) return false;
    // Both pass the character test below but name folders.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < len; i++) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

status_t sendMessage(int fd, const OutMessage& msg, bool nonBlocking) {
    const size_t objectBytes = msg.objects.size() * sizeof(WireObject);
    // Checked before anything is sent, so an oversized message leaves the connection as it was.
    if (sizeof(WireHeader) + msg.header.dataSize + objectBytes > kMaxMessage ||
        msg.fds.size() > kMaxFds) {
        return FAILED_TRANSACTION;
    }
    iovec iov[3];
    int n = 0;
    iov[n++] = {const_cast<WireHeader*>(&msg.header), sizeof(WireHeader)};
    if (msg.header.dataSize > 0) iov[n++] = {const_cast<uint8_t*>(msg.data), msg.header.dataSize};
    if (objectBytes > 0) iov[n++] = {const_cast<WireObject*>(msg.objects.data()), objectBytes};

    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    std::unique_ptr<char[]> control;
    if (!msg.fds.empty()) {
        // CMSG_SPACE includes the padding, CMSG_LEN does not: on 64-bit Linux three descriptors
        // need 32 bytes of buffer and a cmsg_len of 28.
        const size_t len = CMSG_SPACE(sizeof(int) * msg.fds.size());
        control.reset(new char[len]());
        mh.msg_control = control.get();
        mh.msg_controllen = len;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * msg.fds.size());
        memcpy(CMSG_DATA(cm), msg.fds.data(), sizeof(int) * msg.fds.size());
    }
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default kill the
    // process; with it the send fails and becomes DEAD_OBJECT.
    const int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t sent = sendmsg(fd, &mh, flags);
        // A sequenced packet is sent whole or not at all, so there is no partial send to resume.
        if (sent >= 0) return OK;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return WOULD_BLOCK;
        // The message was too large or the kernel short of memory, which does not mean that the
        // peer died.
        if (errno == EMSGSIZE || errno == ENOBUFS) return FAILED_TRANSACTION;
        return DEAD_OBJECT;
    }
}

namespace {

// Each thread receives into its own buffer, allocated once and never shared.
uint8_t* threadBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxMessage]);
    return buffer.get();
}

}  // namespace

InMessage::~InMessage() {
    closeFds();
}

void InMessage::closeFds() {
    for (int fd : fds) {
        // Slots set to -1 were handed to a parcel by unflatten and are no longer ours to close.
        if (fd >= 0) close(fd);
    }
    fds.clear();
}

status_t receiveMessage(int fd, InMessage* msg, bool nonBlocking) {
    uint8_t* buf = threadBuffer();
    iovec iov{buf, kMaxMessage};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no gap in
    // which another thread's fork and exec could pass them on.
    const int flags = MSG_CMSG_CLOEXEC | MSG_TRUNC | (nonBlocking ? MSG_DONTWAIT : 0);
    ssize_t n;
    for (;;) {
        n = recvmsg(fd, &mh, flags);
        if (n >= 0 || errno != EINTR) break;
    }
    msg->closeFds();
    // Take every descriptor first so that none leaks, whatever the message holds.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
            const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int received;
                memcpy(&received, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                msg->fds.push_back(received);
            }
        }
    }
    if (n < 0) {
        if (errno == EAGAIN) return WOULD_BLOCK;
        return DEAD_OBJECT;
    }
    // A message has at least a header, so zero bytes means that the peer closed the connection.
    if (n == 0) return DEAD_OBJECT;
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) < sizeof(WireHeader)) {
        return BAD_VALUE;
    }
    memcpy(&msg->header, buf, sizeof(WireHeader));
    const WireHeader& h = msg->header;
    const size_t objectBytes = size_t(h.objectCount) * sizeof(WireObject);
    // The parts must add up to exactly the bytes received: a header announcing 100 data bytes and
    // no objects is refused if 101 follow it. Limiting both counts first keeps the sum from
    // overflowing a 64-bit size_t.
    if (h.magic != kWireMagic || h.dataSize > kMaxMessage || h.objectCount > kMaxMessage ||
        sizeof(WireHeader) + size_t(h.dataSize) + objectBytes != size_t(n)) {
        return BAD_VALUE;
    }
    msg->data = buf + sizeof(WireHeader);
    msg->objects = reinterpret_cast<const WireObject*>(buf + sizeof(WireHeader) + h.dataSize);
    return OK;
}

namespace {

// sun_path holds 107 characters; a longer path is reached through its folder's open
// descriptor, which names it in a few bytes.
struct SocketAddress {
    sockaddr_un addr{};
    int dirFd = -1;
    bool ok = false;
    explicit SocketAddress(const std::string& path) {
        addr.sun_family = AF_UNIX;
        std::string name = path;
        if (path.size() >= sizeof(addr.sun_path)) {
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) return;
            // O_PATH needs no read permission on the folder. With descriptor 7 the address becomes
            // "/proc/self/fd/7/servicemanager", whatever the folder's length; a last component
            // that is itself too long still fails below.
            dirFd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0) return;
            name = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
            if (name.size() >= sizeof(addr.sun_path)) return;
        }
        memcpy(addr.sun_path, name.c_str(), name.size() + 1);
        ok = true;
    }
    ~SocketAddress() {
        // The address names this descriptor, so the object must outlive the connect or bind that
        // uses it.
        if (dirFd >= 0) close(dirFd);
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

}  // namespace

int connectEndpoint(const std::string& path) {
    SocketAddress sa(path);
    if (!sa.ok) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Leaves room for a full-size message plus the kernel's overhead. The kernel may grant less; a
    // message that then does not fit fails in sendMessage with EMSGSIZE.
    int size = int(kMaxMessage * 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    int rc;
    do {
        rc = connect(fd, sa.get(), sizeof(sa.addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // transact reads errno to tell a missing process from a local failure, and close could
        // overwrite it.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int listenEndpoint(const std::string& path) {
    SocketAddress sa(path);
    if (!sa.ok) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file outlives its process, and bind fails on an existing path even when nobody
    // listens there.
    unlink(path.c_str());
    // bind creates the file with a mode reduced by the umask, so the chmod has to come after it.
    if (bind(fd, sa.get(), sizeof(sa.addr)) < 0 || listen(fd, 128) < 0) {
        close(fd);
        return -1;
    }
    // Like the board's binder node, the endpoint is open to every local user: the
    // services decide who may do what, from the caller's kernel credentials.
    chmod(path.c_str(), 0666);
    int size = int(kMaxMessage * 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    return fd;
}

}  // namespace hostbinder
}  // namespace android
