// Message framing over SOCK_SEQPACKET UNIX sockets, and the sockets themselves.
#include "Wire.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>

#include <algorithm>
#include <memory>
#include <new>

namespace android {
namespace hostbinder {

namespace {

void setBuffers(int fd) {
    // Room for the largest inline message, and for a run of one-way calls that the
    // receiver queues in batches (the kernel caps this at net.core.wmem_max).
    int size = 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Copies |size| bytes into a sealed memory file, so that the receiver reads exactly what
// was sent, however large.
int dataFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("binder-parcel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// This thread's request file (OutMessage::reuseDataFile): created, filled and sealed
// anew for every parcel, a 512 KB call cost 8.3 times a raw exchange of the same bytes
// on one CPU. Its receiver copies the data out (receiveMessage), so no seal is needed:
// what the sender writes later never reaches what the receiver has read.
struct RequestFile {
    int fd = -1;
    ~RequestFile() {
        if (fd >= 0) close(fd);
    }
};
thread_local RequestFile tRequestFile;

int requestFile(const uint8_t* data, size_t size) {
    if (tRequestFile.fd < 0) {
        tRequestFile.fd = memfd_create("binder-request", MFD_CLOEXEC);
        if (tRequestFile.fd < 0) return -1;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(tRequestFile.fd, data + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            dropRequestFile();
            return -1;
        }
        done += size_t(n);
    }
    return tRequestFile.fd;
}

}  // namespace

void dropRequestFile() {
    if (tRequestFile.fd >= 0) close(tRequestFile.fd);
    tRequestFile.fd = -1;
}

status_t sendMessage(int fd, const OutMessage& msg, bool nonBlocking) {
    const size_t objectBytes = msg.objects.size() * sizeof(WireObject);
    if (msg.header.dataSize > kMaxTransactionData || msg.objects.size() > kMaxObjects ||
        msg.fds.size() + 1 > kMaxFds) {
        return FAILED_TRANSACTION;
    }
    WireHeader header = msg.header;
    int dataFd = -1;
    bool ownFile = false;
    if (header.dataSize > kMaxInlineData) {
        ownFile = !msg.reuseDataFile;
        dataFd = ownFile ? dataFile(msg.data, header.dataSize)
                         : requestFile(msg.data, header.dataSize);
        if (dataFd < 0) return NO_MEMORY;
        header.flags |= kDataInFd;
    }
    iovec iov[3];
    int n = 0;
    iov[n++] = {&header, sizeof(WireHeader)};
    if (dataFd < 0 && header.dataSize > 0) {
        iov[n++] = {const_cast<uint8_t*>(msg.data), header.dataSize};
    }
    if (objectBytes > 0) iov[n++] = {const_cast<WireObject*>(msg.objects.data()), objectBytes};

    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    const size_t fdCount = msg.fds.size() + (dataFd >= 0 ? 1 : 0);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (fdCount > 0) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        uint8_t* out = CMSG_DATA(cm);
        if (dataFd >= 0) {
            memcpy(out, &dataFd, sizeof(int));
            out += sizeof(int);
        }
        if (!msg.fds.empty()) memcpy(out, msg.fds.data(), sizeof(int) * msg.fds.size());
    }
    const int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
    status_t result;
    for (;;) {
        ssize_t sent = sendmsg(fd, &mh, flags);
        if (sent >= 0) {
            result = OK;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            result = WOULD_BLOCK;
        } else if (errno == EMSGSIZE || errno == ENOBUFS || errno == ETOOMANYREFS) {
            result = FAILED_TRANSACTION;
        } else {
            result = DEAD_OBJECT;
        }
        break;
    }
    if (ownFile) close(dataFd);
    return result;
}

namespace {

// Each thread receives into its own buffer, mapped once and never shared. The pages of
// an inline parcel stay: a caller of 64 KB parcels would otherwise fault them in again
// for every message (a 64 KB call cost 3.1 times a raw exchange of the same bytes on
// one CPU, 1.14 with them kept). Only a message with thousands of object records reaches past them;
// the pages it touched there go back to the system once it is done: otherwise a peer
// that sends 4096 records (any process may) leaves every pool thread holding ~100 KB
// more that it will rarely use again.
constexpr size_t kKeptBytes = sizeof(WireHeader) + kMaxInlineData;

struct ReceiveBuffer {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t page = 4096;
    ReceiveBuffer() {
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pageSize > 0) page = size_t(pageSize);
        size = (kMaxMessage + page - 1) / page * page;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<uint8_t*>(p);
    }
    ~ReceiveBuffer();
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
};

// This thread's buffer, or null before its first receive.
thread_local ReceiveBuffer* tBuffer = nullptr;

ReceiveBuffer::~ReceiveBuffer() {
    if (tBuffer == this) tBuffer = nullptr;
    munmap(base, size);
}

ReceiveBuffer& threadBuffer() {
    thread_local ReceiveBuffer buffer;
    tBuffer = &buffer;
    return buffer;
}

}  // namespace

InMessage::~InMessage() {
    closeFds();
    releaseSpill();
}

void InMessage::releaseSpill() {
    if (spillBytes == 0) return;
    // Only the receiving thread touches its buffer: another one may be using it.
    if (tBuffer != nullptr && spill >= tBuffer->base && spill < tBuffer->base + tBuffer->size) {
        madvise(spill, spillBytes, MADV_DONTNEED);
    }
    spill = nullptr;
    spillBytes = 0;
}

void InMessage::closeFds() {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    fds.clear();
}

int InMessage::takeFd() {
    if (fds.empty() || fds[0] < 0) return -1;
    int fd = fds[0];
    fds[0] = -1;
    return fd;
}

status_t receiveMessage(int fd, InMessage* msg, bool nonBlocking) {
    msg->releaseSpill();
    ReceiveBuffer& buffer = threadBuffer();
    uint8_t* buf = buffer.base;
    iovec iov{buf, kMaxMessage};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    const int flags = MSG_CMSG_CLOEXEC | MSG_TRUNC | (nonBlocking ? MSG_DONTWAIT : 0);
    ssize_t n;
    for (;;) {
        n = recvmsg(fd, &mh, flags);
        if (n >= 0 || errno != EINTR) break;
    }
    msg->closeFds();
    msg->owned.clear();
    msg->pid = 0;
    msg->uid = uid_t(-1);
    bool haveCred = false;
    // A failed recvmsg leaves the control buffer as it was: read it only after a message.
    if (n < 0) mh.msg_controllen = 0;
    // Take every descriptor first so that none leaks, whatever the message holds.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET) continue;
        if (cm->cmsg_type == SCM_RIGHTS) {
            const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int received;
                memcpy(&received, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                msg->fds.push_back(received);
            }
        } else if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(cm), sizeof(cred));
            msg->pid = cred.pid;
            msg->uid = cred.uid;
            haveCred = true;
        }
    }
    if (n < 0) {
        if (errno == EAGAIN) return WOULD_BLOCK;
        return DEAD_OBJECT;
    }
    if (n == 0) return DEAD_OBJECT;
    const size_t touched = std::min(size_t(n), kMaxMessage);
    const size_t kept = (kKeptBytes + buffer.page - 1) / buffer.page * buffer.page;
    if (touched > kept) {
        msg->spill = buf + kept;
        msg->spillBytes = (touched - kept + buffer.page - 1) / buffer.page * buffer.page;
    }
    if ((mh.msg_flags & MSG_CTRUNC) && !(mh.msg_flags & MSG_TRUNC) &&
        size_t(n) >= sizeof(WireHeader)) {
        // The descriptors did not fit: this process has none left (or the sender sent
        // more than any message carries). The message is lost, not its sender's link.
        memcpy(&msg->header, buf, sizeof(WireHeader));
        msg->closeFds();
        return NO_MEMORY;
    }
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) < sizeof(WireHeader) || !haveCred) {
        return BAD_VALUE;
    }
    memcpy(&msg->header, buf, sizeof(WireHeader));
    const WireHeader& h = msg->header;
    if (h.magic != kWireMagic || h.dataSize > kMaxTransactionData || h.objectCount > kMaxObjects) {
        return BAD_VALUE;
    }
    const size_t objectBytes = size_t(h.objectCount) * sizeof(WireObject);
    const bool inFd = (h.flags & kDataInFd) != 0;
    const size_t inlineBytes = inFd ? 0 : h.dataSize;
    if (sizeof(WireHeader) + inlineBytes + objectBytes != size_t(n)) return BAD_VALUE;
    msg->objects = reinterpret_cast<const WireObject*>(buf + sizeof(WireHeader) + inlineBytes);
    if (!inFd) {
        msg->data = buf + sizeof(WireHeader);
        return OK;
    }
    // A large parcel: read exactly its declared size from the memory file, which the
    // sender sealed; a file that is shorter is malformed.
    const int dataFd = msg->takeFd();
    if (dataFd < 0) return BAD_VALUE;
    msg->fds.erase(msg->fds.begin());
    struct stat st;
    status_t err = OK;
    if (fstat(dataFd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < h.dataSize) {
        err = BAD_VALUE;
    } else {
        msg->owned.resize(h.dataSize);
        size_t done = 0;
        while (done < h.dataSize) {
            ssize_t r = pread(dataFd, msg->owned.data() + done, h.dataSize - done, off_t(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += size_t(r);
        }
        if (done != h.dataSize) err = BAD_VALUE;
    }
    close(dataFd);
    msg->data = msg->owned.data();
    return err;
}

bool passCredentials(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
}

bool setReceiveTimeout(int fd, long micros) {
    timeval timeout{micros / 1000000, micros % 1000000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

bool makePair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        setBuffers(fds[i]);
        passCredentials(fds[i]);
    }
    return true;
}

// A path longer than sun_path is named through its folder (qvhw::UnixAddress).
int connectEndpoint(const std::string& path) {
    const qvhw::UnixAddress address(path);
    if (!address.ok()) {
        errno = address.error();
        return -1;
    }
    // Non-blocking: a listener whose backlog someone filled answers EAGAIN at once
    // instead of holding the caller.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    setBuffers(fd);
    passCredentials(fd);
    int rc;
    do {
        rc = connect(fd, address.get(), address.size());
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int listenEndpoint(const std::string& path) {
    const qvhw::UnixAddress address(path);
    if (!address.ok()) {
        errno = address.error();
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    unlink(path.c_str());
    if (bind(fd, address.get(), address.size()) < 0 || listen(fd, 128) < 0) {
        close(fd);
        return -1;
    }
    // Like the board's binder node, the endpoint is open to every local user: the
    // services decide who may do what, from the caller's kernel credentials.
    chmod(path.c_str(), 0666);
    setBuffers(fd);
    passCredentials(fd);
    return fd;
}

}  // namespace hostbinder
}  // namespace android
