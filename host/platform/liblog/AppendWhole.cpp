// Whole-or-nothing appends to a file shared by the instance's processes (AppendWhole.h).
#include "qvhw/AppendWhole.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>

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

// Whether appending |size| bytes at |end| may need space the file does not hold yet. The
// block holding the file's last byte is the file's already, so bytes that stay within
// it cannot meet a full disk; anything reaching past it, or a file that ends on a block
// boundary, can.
bool needsSpace(off_t end, size_t size, size_t block) {
    if (block == 0) return true;
    const off_t inBlock = end % static_cast<off_t>(block);
    return inBlock == 0 || static_cast<size_t>(inBlock) + size > block;
}

}  // namespace

size_t appendBlockSize(int fd) {
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 || !S_ISREG(st.st_mode)) return 0;
    // The smallest unit either call names: a block of the file is then surely one that the
    // file system allocates whole.
    long block = std::min<long>(st.st_blksize, fs.f_bsize);
    if (fs.f_frsize > 0) block = std::min<long>(block, fs.f_frsize);
    // Only a power of two divides every larger allocation unit.
    if (block < 512 || (block & (block - 1)) != 0) return 0;
    return static_cast<size_t>(block);
}

bool appendWhole(int fd, const void* data, size_t size, size_t block) {
    if (size == 0) return true;
    // Without the lock (a file system without record locks) every record is still reserved
    // before it is written (the end may move before the write), but a short write cannot
    // be cut back: another writer's record may follow it.
    const bool locked = lockFile(fd, F_WRLCK);
    bool ok = false;
    int err = 0;
    // The file's end, as an O_APPEND write will find it while the lock is held. lseek
    // rather than fstat: a write after a look at the file's times has to store new ones,
    // which costs a journalled inode update on every record.
    const off_t start = lseek(fd, 0, SEEK_END);
    if (start < 0) {
        err = errno;
    } else if (needsSpace(start, size, locked ? block : 0) &&
               fallocate(fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(size)) != 0 &&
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
    if (locked) lockFile(fd, F_UNLCK);
    if (!ok) errno = err;
    return ok;
}

}  // namespace qvhw
