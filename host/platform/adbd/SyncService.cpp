#include "SyncService.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace qvhw {
namespace adbd {
namespace {

// Output held before requests wait for it to go.
constexpr size_t kOutputHigh = 64 * 1024;

std::string why(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + strerror(errno);
}

// The folders above `path` that are missing, made as this adbd's user makes them.
bool makeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

SyncService::~SyncService() {
    if (mSendFd >= 0) close(mSendFd);
    if (mRecvFd >= 0) close(mRecvFd);
    if (mList != nullptr) closedir(mList);
}

void SyncService::input(std::string data) {
    mParser.feed(data.data(), data.size());
    process();
}

void SyncService::fail(const std::string& message) {
    mOut += syncFail(message);
    mFinished = true;
}

void SyncService::process() {
    mHeld = false;
    while (!mFinished) {
        if (mRecvFd >= 0 || mList != nullptr || mOut.size() >= kOutputHigh) {
            mHeld = mParser.buffered() > 0;
            return;
        }
        SyncRequest request;
        const SyncParser::Status status = mParser.next(&request);
        if (status == SyncParser::Status::kNeedMore) return;
        if (status == SyncParser::Status::kError) {
            fail(mParser.error());
            return;
        }
        handle(request);
    }
}

void SyncService::handle(const SyncRequest& r) {
    using Kind = SyncRequest::Kind;
    switch (r.kind) {
        case Kind::kStat: {
            struct stat st {};
            if (lstat(r.path.c_str(), &st) != 0) st = {};
            mOut += syncStat(st.st_mode, static_cast<uint32_t>(st.st_size),
                             static_cast<uint32_t>(st.st_mtime));
            break;
        }
        case Kind::kList:
            mList = opendir(r.path.c_str());
            mListPath = r.path;
            // A folder that cannot be read lists as empty, as on the board.
            if (mList == nullptr) mOut += syncDentDone();
            break;
        case Kind::kRecv:
            mRecvFd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (mRecvFd < 0) {
                fail(why("cannot open", r.path));
            } else {
                struct stat st {};
                if (fstat(mRecvFd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    close(mRecvFd);
                    mRecvFd = -1;
                    errno = EISDIR;
                    if (!S_ISDIR(st.st_mode)) errno = EINVAL;
                    fail(why("cannot read", r.path));
                } else {
                    fcntl(mRecvFd, F_SETFL, 0);
                }
            }
            break;
        case Kind::kSend:
            startSend(r.path, r.mode);
            break;
        case Kind::kData:
            if (!mSendError.empty()) break;  // the rest of a refused file is dropped
            if (mSendLink) {
                if (mSendTarget.size() + r.path.size() > 4096) {
                    mSendError = "symlink target too long";
                } else {
                    mSendTarget += r.path;
                }
                break;
            }
            for (size_t at = 0; at < r.path.size();) {
                const ssize_t n = write(mSendFd, r.path.data() + at, r.path.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    mSendError = why("cannot write", mSendPath);
                    break;
                }
                at += static_cast<size_t>(n);
            }
            break;
        case Kind::kDone:
            endSend(r.mtime);
            break;
        case Kind::kQuit:
            mFinished = true;
            break;
    }
}

void SyncService::startSend(const std::string& path, uint32_t mode) {
    mSending = true;
    mSendPath = path;
    mSendTarget.clear();
    mSendError.clear();
    mSendLink = S_ISLNK(mode);
    if (path.empty() || path[0] != '/') {
        mSendError = "'" + path + "': not an absolute path";
        return;
    }
    if (!makeParents(path)) {
        mSendError = why("cannot make the folders of", path);
        return;
    }
    if (mSendLink) return;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            mSendError = why("cannot write", path);
            return;
        }
        // A file pushed again replaces the old one, as a fresh file of the pusher's.
        unlink(path.c_str());
    }
    mSendFd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mSendFd < 0) {
        mSendError = why("cannot create", path);
        return;
    }
    // The mode the client gives, not narrowed by a umask: an executable stays one.
    fchmod(mSendFd, mode & 0777);
}

void SyncService::endSend(uint32_t mtime) {
    if (!mSending) {
        fail("DONE without SEND");
        return;
    }
    mSending = false;
    if (mSendError.empty() && mSendLink) {
        unlink(mSendPath.c_str());
        // The client sends the target with its NUL.
        std::string target = mSendTarget.substr(0, mSendTarget.find('\0'));
        if (symlink(target.c_str(), mSendPath.c_str()) != 0) {
            mSendError = why("cannot make the symlink", mSendPath);
        }
    }
    if (mSendFd >= 0) {
        const timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                   {static_cast<time_t>(mtime), 0}};
        futimens(mSendFd, times);
        if (close(mSendFd) != 0 && mSendError.empty()) mSendError = why("cannot write", mSendPath);
        mSendFd = -1;
    }
    if (!mSendError.empty()) {
        // The file stays as far as it came only when it came whole.
        if (!mSendLink) unlink(mSendPath.c_str());
        fail(mSendError);
        return;
    }
    mOut += syncOkay();
}

// The next chunk of a RECV, or the next entries of a LIST.
void SyncService::produce() {
    if (mRecvFd >= 0) {
        std::string chunk(std::min<size_t>(kSyncDataMax, mMaxChunk > 8 ? mMaxChunk - 8 : 1), '\0');
        ssize_t n;
        do {
            n = read(mRecvFd, &chunk[0], chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            close(mRecvFd);
            mRecvFd = -1;
            fail("read failed: " + std::string(strerror(errno)));
            return;
        }
        if (n == 0) {
            close(mRecvFd);
            mRecvFd = -1;
            mOut += syncDone();
            return;
        }
        chunk.resize(static_cast<size_t>(n));
        mOut += syncData(chunk);
        return;
    }
    if (mList != nullptr) {
        while (mOut.size() < kOutputHigh) {
            const dirent* entry = readdir(mList);
            if (entry == nullptr) {
                closedir(mList);
                mList = nullptr;
                mOut += syncDentDone();
                return;
            }
            const std::string name = entry->d_name;
            struct stat st {};
            if (lstat((mListPath + "/" + name).c_str(), &st) != 0) continue;
            mOut += syncDent(st.st_mode, static_cast<uint32_t>(st.st_size),
                             static_cast<uint32_t>(st.st_mtime), name);
        }
    }
}

void SyncService::wait(Waits* waits, bool mayProduce) {
    // A held request is taken as soon as what it waited behind is done.
    if (mHeld && mRecvFd < 0 && mList == nullptr && mOut.size() < kOutputHigh) {
        process();
        waits->again = true;
    }
}

std::string SyncService::output(size_t max) {
    // A few chunks a packet: each WRTE waits for the client's OKAY.
    while (mOut.size() < max && (mRecvFd >= 0 || mList != nullptr)) produce();
    std::string out = mOut.substr(0, max);
    mOut.erase(0, out.size());
    if (mOut.empty() && mHeld) process();
    return out;
}

}  // namespace adbd
}  // namespace qvhw
