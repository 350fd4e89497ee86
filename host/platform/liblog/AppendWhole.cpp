// Whole-or-nothing appends to a file shared by the instance's processes (AppendWhole.h).
#include "qvhw/AppendWhole.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvhw {
namespace {

bool lockFile(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    int rc;
    do {
        rc = fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

bool appendWhole(int fd, const void* data, size_t size) {
    if (size == 0) return true;
    // Without the lock (a file system without record locks) a record is still reserved
    // before it is written, but a short write cannot be cut back: another writer's
    // record may follow it.
    const bool locked = lockFile(fd, F_WRLCK);
    bool ok = false;
    int err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else {
        const off_t start = st.st_size;
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(size)) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            err = errno;
            // Whatever part of the reservation was made beyond the end goes again.
            if (locked) {
                int ignored = ftruncate(fd, start);
                (void)ignored;
            }
        } else {
            const char* bytes = static_cast<const char*>(data);
            size_t done = 0;
            while (done < size) {
                ssize_t n = write(fd, bytes + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            ok = done == size;
            if (!ok && done > 0 && locked) {
                int ignored = ftruncate(fd, start);
                (void)ignored;
            }
        }
    }
    if (locked) lockFile(fd, F_UNLCK);
    if (!ok) errno = err;
    return ok;
}

}  // namespace qvhw
