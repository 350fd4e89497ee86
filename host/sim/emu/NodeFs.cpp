// The board's driver nodes: the node tree and its FUSE operations (libfuse 3, low-level API).
#define FUSE_USE_VERSION 35
#include "NodeFs.h"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Trace.h"

namespace qvhw {
namespace emu {

struct NodeFs::Entry {
    bool dir = false;
    bool implicit = false;  // created only as the parent of something a model added
    mode_t mode = 0;
    uid_t uid = 0;  // board ids
    gid_t gid = 0;
    uid_t hostUid = 0;  // what the kernel is told (NodeFs::setHostIds)
    gid_t hostGid = 0;
    NodeOps ops;
    std::map<std::string, std::shared_ptr<Entry>> children;
    std::string path;  // the board path it was added at
    uint64_t ino = 0;
    // The kernel may keep its name and attributes (it existed at mount time).
    bool kept = false;
    bool removed = false;
};

// One open of a node. The handle keeps its entry, so a node removed while open (a
// GPIO unexported under a reader) still answers the reader that has it.
struct NodeFs::Handle {
    std::shared_ptr<Entry> entry;
    std::string content;  // produced at open for readers
    bool readTraced = false;
};

namespace {

std::string errnoName(int negErrno) {
    const char* name = strerrorname_np(-negErrno);
    return name != nullptr ? std::string("-") + name : std::to_string(negErrno);
}

// Splits "/a/b/c" into {"a","b","c"}; answers false for "", relative paths, "." and "..".
bool splitPath(const std::string& path, std::vector<std::string>* parts) {
    if (path.empty() || path[0] != '/') return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(at, next - at);
        if (part.empty()) {
            if (next != path.size()) return false;
        } else {
            if (part == "." || part == "..") return false;
            parts->push_back(part);
        }
        at = next + 1;
    }
    return true;
}

// The open's permission check, as kernfs makes it: a read bit to read and a write bit
// to write, even for root.
int checkAccess(const NodeFs::Entry& entry, bool reading, bool writing) {
    if (reading && (entry.mode & 0444) == 0) return -EACCES;
    if (writing && (entry.mode & 0222) == 0) return -EACCES;
    return 0;
}

// Once per open that reads.
void traceRead(const NodeFs::Entry& entry, const std::string& path, const std::string& content) {
    if (entry.ops.trace) traceRecord("node", "read", path + " " + traceQuote(content));
}

// `data` holds the request's _IOC_SIZE bytes.
int ioctlOn(const NodeFs::Entry& entry, unsigned int request, void* data) {
    if (!entry.ops.ioctl) return -ENOTTY;
    size_t size = _IOC_SIZE(request);
    // libfuse hands an uninitialised buffer for a request that only reads.
    if ((_IOC_DIR(request) & _IOC_WRITE) == 0 && data != nullptr) memset(data, 0, size);
    return entry.ops.ioctl(request, data, size);
}

// The model's write callback with the file system's own trace of it.
int deliverTo(const NodeFs::Entry& entry, const std::string& path, const std::string& bytes) {
    int result = entry.ops.write(bytes);
    if (result > 0) result = 0;
    if (entry.ops.trace) {
        if (result == 0) {
            traceRecord("node", "write", path + " " + traceQuote(bytes));
        } else {
            traceRecord("node", "write-error",
                        path + " " + traceQuote(bytes) + " " + errnoName(result));
        }
    }
    return result;
}

const time_t gStartTime = time(nullptr);

// How long the kernel may keep a kept entry's name and attributes: nodes do not change
// their mode, owner or size, and their removal is told to the kernel (invalidate()).
constexpr double kKeptSeconds = 24 * 3600;

void fillAttr(const NodeFs::Entry& entry, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = entry.ino;
    st->st_uid = entry.hostUid;
    st->st_gid = entry.hostGid;
    st->st_atime = st->st_mtime = st->st_ctime = gStartTime;
    if (entry.dir) {
        st->st_mode = S_IFDIR | entry.mode;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | entry.mode;
        st->st_nlink = 1;
        st->st_size = 4096;  // what sysfs reports for every attribute
    }
}

double keptFor(const NodeFs::Entry& entry) {
    return entry.kept ? kKeptSeconds : 0;
}

}  // namespace

// The low-level operations: every request names an inode the kernel got from a lookup.
class NodeFs::Ops {
  public:
    static NodeFs* fs(fuse_req_t req) { return static_cast<NodeFs*>(fuse_req_userdata(req)); }
    static void count(fuse_req_t req, Requests::Kind kind) {
        fs(req)->mRequests[kind].fetch_add(1, std::memory_order_relaxed);
    }
    static Handle* handle(fuse_file_info* fi) {
        return reinterpret_cast<Handle*>(static_cast<uintptr_t>(fi->fh));
    }
    // The entry of `ino`, or an ENOENT reply.
    static std::shared_ptr<Entry> entry(fuse_req_t req, fuse_ino_t ino) {
        std::shared_ptr<Entry> e = fs(req)->byInode(ino);
        if (e == nullptr) fuse_reply_err(req, ENOENT);
        return e;
    }

    static void init(void*, fuse_conn_info* conn) {
        // A request is read from /dev/fuse in one read: splicing it through a pipe costs
        // two system calls more and pays only for large writes, which nodes never get.
        conn->want &= ~FUSE_CAP_SPLICE_READ;
        conn->want &= ~FUSE_CAP_SPLICE_WRITE;
        conn->want &= ~FUSE_CAP_SPLICE_MOVE;
        // "w+" opens carry O_TRUNC in the open itself instead of a request of its own.
        if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        count(req, Requests::Lookup);
        std::shared_ptr<Entry> e = fs(req)->lookupChild(parent, name);
        // No negative entry is kept: a node added later is seen at once.
        if (e == nullptr) return (void)fuse_reply_err(req, ENOENT);
        fuse_entry_param out{};
        out.ino = e->ino;
        out.generation = 1;
        fillAttr(*e, &out.attr);
        out.attr_timeout = out.entry_timeout = keptFor(*e);
        fuse_reply_entry(req, &out);
    }

    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
        count(req, Requests::Forget);
        fs(req)->forget(ino, nlookup);
        fuse_reply_none(req);
    }

    static void forgetMulti(fuse_req_t req, size_t n, fuse_forget_data* forgets) {
        count(req, Requests::Forget);
        for (size_t i = 0; i < n; ++i) fs(req)->forget(forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        count(req, Requests::Getattr);
        std::shared_ptr<Entry> e = entry(req, ino);
        if (e == nullptr) return;
        struct stat st;
        fillAttr(*e, &st);
        fuse_reply_attr(req, &st, keptFor(*e));
    }

    // O_TRUNC means nothing to a driver; neither do times. Mode and owner are the driver's.
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int toSet, fuse_file_info*) {
        count(req, Requests::Setattr);
        std::shared_ptr<Entry> e = entry(req, ino);
        if (e == nullptr) return;
        if (toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            return (void)fuse_reply_err(req, EPERM);
        }
        struct stat st;
        fillAttr(*e, &st);
        fuse_reply_attr(req, &st, keptFor(*e));
    }

    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        count(req, Requests::Opendir);
        std::shared_ptr<Entry> e = entry(req, ino);
        if (e == nullptr) return;
        if (!e->dir) return (void)fuse_reply_err(req, ENOTDIR);
        fuse_reply_open(req, fi);
    }

    // The listing as it is at each read: nodes come and go.
    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
        count(req, Requests::Readdir);
        std::shared_ptr<Entry> e = entry(req, ino);
        if (e == nullptr) return;
        // glibc skips a directory entry whose inode number is 0.
        std::vector<std::pair<std::string, struct stat>> names;
        struct stat self {};
        self.st_ino = e->ino;
        self.st_mode = S_IFDIR;
        names.emplace_back(".", self);
        names.emplace_back("..", self);  // the kernel answers ".." itself
        for (auto& child : fs(req)->children(*e)) names.push_back(std::move(child));
        std::string buf(size, '\0');
        size_t used = 0;
        for (size_t i = static_cast<size_t>(off < 0 ? 0 : off); i < names.size(); ++i) {
            const size_t need =
                    fuse_add_direntry(req, &buf[used], size - used, names[i].first.c_str(),
                                      &names[i].second, static_cast<off_t>(i + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    }

    static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
        count(req, Requests::Releasedir);
        fuse_reply_err(req, 0);
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        count(req, Requests::Open);
        std::shared_ptr<Entry> e = entry(req, ino);
        if (e == nullptr) return;
        if (e->removed) return (void)fuse_reply_err(req, ENOENT);
        if (e->dir) return (void)fuse_reply_err(req, EISDIR);
        const int access = fi->flags & O_ACCMODE;
        const bool reading = access == O_RDONLY || access == O_RDWR;
        const bool writing = access == O_WRONLY || access == O_RDWR;
        if (int result = checkAccess(*e, reading, writing); result != 0) {
            return (void)fuse_reply_err(req, -result);
        }
        auto* h = new Handle;
        h->entry = e;
        if (reading && e->ops.read) h->content = e->ops.read();
        fi->fh = reinterpret_cast<uintptr_t>(h);
        // A show() is made per open, so reads must reach it, not a page cache; a write is
        // stored when it is made, so close() has nothing to flush.
        fi->direct_io = 1;
        fi->keep_cache = 0;
        fi->noflush = 1;
        fs(req)->track(h);
        if (fuse_reply_open(req, fi) != 0) {
            // The opener was interrupted: the kernel sends no release for this handle.
            fs(req)->untrack(h);
            delete h;
        }
    }

    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        count(req, Requests::Read);
        Handle* h = handle(fi);
        if (!h->entry->ops.read) return (void)fuse_reply_err(req, EIO);
        if (!h->readTraced) traceRead(*h->entry, h->entry->path, h->content);
        h->readTraced = true;
        if (off < 0 || static_cast<size_t>(off) >= h->content.size()) {
            return (void)fuse_reply_buf(req, nullptr, 0);
        }
        const size_t n = std::min(size, h->content.size() - static_cast<size_t>(off));
        fuse_reply_buf(req, h->content.data() + off, n);
    }

    // As kernfs stores a write(2): at most a page of it, at once, whatever the offset.
    static void write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                      fuse_file_info* fi) {
        count(req, Requests::Write);
        Handle* h = handle(fi);
        if (!h->entry->ops.write) return (void)fuse_reply_err(req, EIO);
        const size_t stored = std::min(size, kMaxWrite);
        const int result = deliverTo(*h->entry, h->entry->path, std::string(buf, stored));
        if (result != 0) return (void)fuse_reply_err(req, -result);
        fuse_reply_write(req, stored);
    }

    // Opens ask for no flush; an older kernel may still send one.
    static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
        count(req, Requests::Flush);
        fuse_reply_err(req, 0);
    }

    static void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        count(req, Requests::Release);
        Handle* h = handle(fi);
        fs(req)->untrack(h);
        delete h;
        fuse_reply_err(req, 0);
    }

    // A restricted ioctl: the kernel hands the request's _IOC_SIZE bytes in and takes them
    // back out as its direction says.
    static void ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                      unsigned flags, const void* in, size_t inSize, size_t outSize) {
        count(req, Requests::Ioctl);
        if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
        Handle* h = handle(fi);
        std::vector<char> data(std::max<size_t>(_IOC_SIZE(cmd), 1), 0);
        if (in != nullptr) memcpy(data.data(), in, std::min(inSize, data.size()));
        const int result = ioctlOn(*h->entry, cmd, _IOC_SIZE(cmd) > 0 ? data.data() : nullptr);
        if (result < 0) return (void)fuse_reply_err(req, -result);
        fuse_reply_ioctl(req, result, outSize > 0 ? data.data() : nullptr,
                         std::min(outSize, data.size()));
    }

    // Nothing can be created, removed or renamed in a driver's directory.
    static void mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); }
    static void mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); }
    static void unlink(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
    static void rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*,
                       unsigned int) {
        refuse(req);
    }
    static void create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
        refuse(req);
    }
    static void refuse(fuse_req_t req) {
        count(req, Requests::Other);
        fuse_reply_err(req, EACCES);
    }

    static fuse_lowlevel_ops make() {
        fuse_lowlevel_ops ops{};
        ops.init = init;
        ops.lookup = lookup;
        ops.forget = forget;
        ops.forget_multi = forgetMulti;
        ops.getattr = getattr;
        ops.setattr = setattr;
        ops.opendir = opendir;
        ops.readdir = readdir;
        ops.releasedir = releasedir;
        ops.open = open;
        ops.read = read;
        ops.write = write;
        ops.flush = flush;
        ops.release = release;
        ops.ioctl = ioctl;
        ops.mknod = mknod;
        ops.mkdir = mkdir;
        ops.unlink = unlink;
        ops.rmdir = unlink;
        ops.rename = rename;
        ops.create = create;
        return ops;
    }
};

uint64_t NodeFs::Requests::total() const {
    uint64_t sum = 0;
    for (uint64_t c : count) sum += c;
    return sum;
}

NodeFs::Requests NodeFs::Requests::operator-(const Requests& earlier) const {
    Requests out;
    for (int i = 0; i < kKinds; ++i) out.count[i] = count[i] - earlier.count[i];
    return out;
}

std::string NodeFs::describe(const Requests& requests, double per) {
    static const char* const kNames[Requests::kKinds] = {
            "LOOKUP", "FORGET",  "GETATTR", "SETATTR", "OPEN",       "READ",  "WRITE",
            "FLUSH",  "RELEASE", "OPENDIR", "READDIR", "RELEASEDIR", "IOCTL", "OTHER"};
    std::string out;
    char figure[32];
    for (int i = 0; i < Requests::kKinds; ++i) {
        if (requests.count[i] == 0) continue;
        snprintf(figure, sizeof figure, "%.2g", requests.count[i] / per);
        out += std::string(out.empty() ? "" : ", ") + kNames[i] + " " + figure;
    }
    snprintf(figure, sizeof figure, "%.3g", requests.total() / per);
    return (out.empty() ? "none" : out) + ": " + figure;
}

NodeFs::NodeFs() : mRoot(std::make_shared<Entry>()) {
    mRoot->dir = true;
    mRoot->implicit = true;
    mRoot->mode = 0700;
    mRoot->hostUid = getuid();
    mRoot->hostGid = getgid();
    mRoot->path = "/";
    mRoot->ino = FUSE_ROOT_ID;
    mKnown[FUSE_ROOT_ID] = {mRoot, 1};
}

void NodeFs::setHostIds(std::function<uid_t(uid_t)> uid, std::function<gid_t(gid_t)> gid) {
    std::lock_guard<std::mutex> lock(mLock);
    mHostUid = std::move(uid);
    mHostGid = std::move(gid);
    // Mapped once per entry, not per request.
    std::vector<Entry*> todo = {mRoot.get()};
    while (!todo.empty()) {
        Entry* e = todo.back();
        todo.pop_back();
        e->hostUid = hostUid(e->uid);
        e->hostGid = hostGid(e->gid);
        for (auto& [name, child] : e->children) todo.push_back(child.get());
    }
}

uid_t NodeFs::hostUid(uid_t boardUid) const {
    if (mHostUid) return mHostUid(boardUid);
    return boardUid == 0 ? getuid() : boardUid;
}

gid_t NodeFs::hostGid(gid_t boardGid) const {
    if (mHostGid) return mHostGid(boardGid);
    return boardGid == 0 ? getgid() : boardGid;
}

NodeFs::~NodeFs() {
    unmount();
}

std::shared_ptr<NodeFs::Entry> NodeFs::walk(const std::string& path, bool create, bool* created) {
    std::vector<std::string> parts;
    if (!splitPath(path, &parts)) return nullptr;
    std::shared_ptr<Entry> at = mRoot;
    std::string walked;
    for (const std::string& part : parts) {
        if (!at->dir) return nullptr;
        walked += "/" + part;
        auto it = at->children.find(part);
        if (it == at->children.end()) {
            if (!create) return nullptr;
            auto dir = std::make_shared<Entry>();
            dir->dir = true;
            dir->implicit = true;
            dir->mode = 0755;
            dir->hostUid = hostUid(0);
            dir->hostGid = hostGid(0);
            dir->path = walked;
            dir->ino = mNextInode++;
            it = at->children.emplace(part, dir).first;
            if (created != nullptr) *created = true;
        }
        at = it->second;
    }
    return at;
}

bool NodeFs::addDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::lock_guard<std::mutex> lock(mLock);
    bool created = false;
    std::shared_ptr<Entry> entry = walk(path, true, &created);
    if (entry == nullptr || entry == mRoot || !entry->dir) return false;
    // An implicit parent made earlier becomes the model's own directory.
    if (!created && !entry->implicit) return false;
    entry->implicit = false;
    entry->mode = mode;
    entry->uid = uid;
    entry->gid = gid;
    entry->hostUid = hostUid(uid);
    entry->hostGid = hostGid(gid);
    return true;
}

bool NodeFs::addNode(const std::string& path, NodeOps ops) {
    std::lock_guard<std::mutex> lock(mLock);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    std::shared_ptr<Entry> parent = walk(slash == 0 ? "/" : path.substr(0, slash), true, nullptr);
    if (parent == nullptr || !parent->dir || parent->children.count(name) != 0) return false;
    auto node = std::make_shared<Entry>();
    node->mode = ops.mode & 07777;
    node->uid = ops.uid;
    node->gid = ops.gid;
    node->hostUid = hostUid(ops.uid);
    node->hostGid = hostGid(ops.gid);
    node->ops = std::move(ops);
    node->path = (slash == 0 ? "" : path.substr(0, slash)) + "/" + name;
    node->ino = mNextInode++;
    parent->children.emplace(name, node);
    return true;
}

namespace {

void markRemoved(NodeFs::Entry* entry) {
    entry->removed = true;
    for (auto& child : entry->children) markRemoved(child.second.get());
}

}  // namespace

bool NodeFs::remove(const std::string& path) {
    uint64_t parentIno = 0;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        std::shared_ptr<Entry> parent =
                walk(slash == 0 ? "/" : path.substr(0, slash), false, nullptr);
        if (parent == nullptr || !parent->dir) return false;
        name = path.substr(slash + 1);
        auto it = parent->children.find(name);
        if (it == parent->children.end()) return false;
        const bool kept = it->second->kept;
        markRemoved(it->second.get());
        parent->children.erase(it);
        if (!kept || mSession == nullptr) return true;
        parentIno = parent->ino;
    }
    invalidate(parentIno, name);
    return true;
}

void NodeFs::invalidate(uint64_t parent, const std::string& name) {
    std::unique_lock<std::mutex> lock(mInvalLock);
    if (mInvalStop) return;
    mInvalQueue.emplace_back(parent, name);
    const uint64_t ticket = ++mInvalQueued;
    mInvalWake.notify_one();
    // A node callback returns first; any other caller sees the entry gone from the kernel
    // when remove() returns.
    if (std::this_thread::get_id() == mServiceThread) return;
    mInvalDoneWake.wait(lock, [&] { return mInvalDone >= ticket || mInvalStop; });
}

void NodeFs::invalidations() {
    std::unique_lock<std::mutex> lock(mInvalLock);
    for (;;) {
        mInvalWake.wait(lock, [&] { return mInvalStop || !mInvalQueue.empty(); });
        if (mInvalStop) return;
        std::vector<std::pair<uint64_t, std::string>> batch;
        batch.swap(mInvalQueue);
        lock.unlock();
        for (const auto& [parent, name] : batch) {
            // ENOENT: the kernel had already dropped it.
            fuse_lowlevel_notify_inval_entry(mSession, parent, name.c_str(), name.size());
        }
        lock.lock();
        mInvalDone += batch.size();
        mInvalDoneWake.notify_all();
    }
}

std::shared_ptr<NodeFs::Entry> NodeFs::byInode(uint64_t ino) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mKnown.find(ino);
    return it == mKnown.end() ? nullptr : it->second.entry;
}

std::shared_ptr<NodeFs::Entry> NodeFs::lookupChild(uint64_t parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(mLock);
    auto known = mKnown.find(parent);
    if (known == mKnown.end() || !known->second.entry->dir) return nullptr;
    const auto& children = known->second.entry->children;
    auto it = children.find(name);
    if (it == children.end()) return nullptr;
    Known& child = mKnown[it->second->ino];
    child.entry = it->second;
    ++child.lookups;
    return it->second;
}

void NodeFs::forget(uint64_t ino, uint64_t count) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mKnown.find(ino);
    if (it == mKnown.end() || ino == FUSE_ROOT_ID) return;
    it->second.lookups = count >= it->second.lookups ? 0 : it->second.lookups - count;
    if (it->second.lookups == 0) mKnown.erase(it);
}

std::vector<std::pair<std::string, struct stat>> NodeFs::children(const Entry& dir) const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::pair<std::string, struct stat>> out;
    for (const auto& child : dir.children) {
        struct stat st {};
        st.st_ino = child.second->ino;
        st.st_mode = child.second->dir ? S_IFDIR : S_IFREG;
        out.emplace_back(child.first, st);
    }
    return out;
}

NodeFs::Requests NodeFs::requests() const {
    Requests out;
    for (int i = 0; i < Requests::kKinds; ++i) out.count[i] = mRequests[i].load();
    return out;
}

void NodeFs::track(Handle* handle) {
    std::lock_guard<std::mutex> lock(mLock);
    mHandles.insert(handle);
}

void NodeFs::untrack(Handle* handle) {
    std::lock_guard<std::mutex> lock(mLock);
    mHandles.erase(handle);
}

bool NodeFs::exists(const std::string& path) const {
    return lookup(path) != nullptr;
}

std::shared_ptr<NodeFs::Entry> NodeFs::lookup(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mLock);
    return const_cast<NodeFs*>(this)->walk(path, false, nullptr);
}

int NodeFs::write(const std::string& path, const std::string& bytes) {
    std::shared_ptr<Entry> entry = lookup(path);
    if (entry == nullptr || entry->dir) return -ENOENT;
    if (!entry->ops.write) return -EIO;
    if (bytes.size() > kMaxWrite) return -EFBIG;
    return deliverTo(*entry, path, bytes);
}

int NodeFs::read(const std::string& path, std::string* content) {
    std::shared_ptr<Entry> entry = lookup(path);
    if (entry == nullptr) return -ENOENT;
    if (entry->dir) return -EISDIR;
    if (int result = checkAccess(*entry, true, false); result != 0) return result;
    if (!entry->ops.read) return -EIO;
    *content = entry->ops.read();
    traceRead(*entry, path, *content);
    return 0;
}

int NodeFs::ioctl(const std::string& path, unsigned int request, void* data) {
    std::shared_ptr<Entry> entry = lookup(path);
    if (entry == nullptr) return -ENOENT;
    if (entry->dir) return -EISDIR;
    return ioctlOn(*entry, request, data);
}

std::vector<std::string> NodeFs::nodePaths() const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> paths;
    std::function<void(const Entry&, const std::string&)> visit = [&](const Entry& entry,
                                                                      const std::string& path) {
        for (const auto& child : entry.children) {
            const std::string childPath = path + "/" + child.first;
            if (child.second->dir) {
                visit(*child.second, childPath);
            } else {
                paths.push_back(childPath);
            }
        }
    };
    visit(*mRoot, "");
    return paths;
}

std::vector<std::string> NodeFs::bindPoints() const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> points;
    std::function<void(const std::shared_ptr<Entry>&, const std::string&)> visit =
            [&](const std::shared_ptr<Entry>& entry, const std::string& path) {
                for (const auto& child : entry->children) {
                    std::string childPath = path + "/" + child.first;
                    if (child.second->dir && child.second->implicit) {
                        visit(child.second, childPath);
                    } else {
                        points.push_back(childPath);
                    }
                }
            };
    visit(mRoot, "");
    return points;
}

namespace {

// Interrupts the service thread's read of /dev/fuse: the loop, told to exit, then ends at
// once instead of when the kernel next sends a request or ends the connection (which a
// mount that a dying sandbox still references may not do for seconds).
constexpr int kWakeSignal = SIGUSR2;

void installWakeHandler() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
    sigaction(kWakeSignal, &action, nullptr);
}

void markKept(NodeFs::Entry* entry) {
    entry->kept = true;
    for (auto& child : entry->children) markKept(child.second.get());
}

}  // namespace

bool NodeFs::mount(const std::string& mountpoint, bool allowOther, std::string* error) {
    static const fuse_lowlevel_ops kOps = Ops::make();
    std::vector<std::string> argv = {"qvhwemu", "-o", "default_permissions,fsname=qvhwemu"};
    if (allowOther) argv.back() += ",allow_other";
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
    {
        std::lock_guard<std::mutex> lock(mLock);
        markKept(mRoot.get());
    }
    mSession = fuse_session_new(&args, &kOps, sizeof kOps, this);
    // fuse_session_new may copy the arguments into an allocated list of its own.
    fuse_opt_free_args(&args);
    if (mSession == nullptr) {
        *error = "cannot start the FUSE file system (libfuse3)";
        return false;
    }
    if (fuse_session_mount(mSession, mountpoint.c_str()) != 0) {
        fuse_session_destroy(mSession);
        mSession = nullptr;
        *error = "cannot mount a FUSE file system at " + mountpoint +
                 " (needs /dev/fuse; as a normal user also fusermount3 from Debian's fuse3)";
        return false;
    }
    mMountpoint = mountpoint;
    struct fuse_session* se = mSession;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    mLoopEnded = ended;
    {
        std::lock_guard<std::mutex> lock(mInvalLock);
        mInvalStop = false;
    }
    mInvalThread = std::thread([this] { invalidations(); });
    installWakeHandler();
    mThread = std::thread([this, se, ended] {
        mServiceThread = std::this_thread::get_id();
        fuse_session_loop(se);
        *ended = true;
    });
    return true;
}

// Detaches the mount without touching the session: the kernel then ends the
// connection and the service thread's read of /dev/fuse returns.
bool NodeFs::detachMount(const std::string& mountpoint) {
    if (umount2(mountpoint.c_str(), MNT_DETACH) == 0) return true;
    // A normal user's mount is undone through Debian's setuid helper.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", "-q", mountpoint.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

namespace {

// Waits up to two seconds for the service loop to return.
bool loopEnds(const std::atomic<bool>& ended) {
    for (int i = 0; i < 400 && !ended; ++i) usleep(5000);
    return ended;
}

}  // namespace

void NodeFs::unmount() {
    if (mSession == nullptr) return;
    {
        // Pending invalidations are moot once the mount is gone; a remove() waiting for
        // one returns.
        std::lock_guard<std::mutex> lock(mInvalLock);
        mInvalStop = true;
        mInvalWake.notify_all();
        mInvalDoneWake.notify_all();
    }
    if (mInvalThread.joinable()) mInvalThread.join();
    fuse_session_exit(mSession);
    // fuse_session_unmount() closes the session's descriptor, which must not happen while
    // the service thread may still read it: another file opened meanwhile could get the
    // number, and the thread would read that one. The loop is ended first: its read is
    // interrupted (again, in case the signal came just before it); failing that, detaching
    // the mount ends the connection once nothing references it.
    for (int i = 0; i < 100 && !*mLoopEnded; ++i) {
        pthread_kill(mThread.native_handle(), kWakeSignal);
        usleep(i < 10 ? 1000 : 20000);
    }
    if (!*mLoopEnded && !detachMount(mMountpoint)) {
        struct stat st;
        stat(mMountpoint.c_str(), &st);
    }
    if (!loopEnds(*mLoopEnded)) {
        // Still reading: the session stays open, and with it the tree the thread reaches
        // and the files open on it, for the rest of the process (qvhwemu unmounts on its
        // way out). They are kept on purpose, so they stay reachable: a leak check at the
        // process's exit must not report them as lost.
        traceRecord("board", "unmount-error",
                    traceQuote(mMountpoint) + " the file system's thread did not end");
        fprintf(stderr,
                "qvhwemu: %s: the file system's thread did not end; its session stays open\n",
                mMountpoint.c_str());
        struct Kept {
            struct fuse_session* session;
            std::set<Handle*> handles;
        };
        static std::vector<Kept>* kept = new std::vector<Kept>;
        {
            std::lock_guard<std::mutex> lock(mLock);
            kept->push_back({mSession, std::move(mHandles)});
            mHandles.clear();
        }
        mThread.detach();
        mSession = nullptr;
        return;
    }
    fuse_session_unmount(mSession);
    if (mThread.joinable()) mThread.join();
    fuse_session_destroy(mSession);
    mSession = nullptr;
    std::lock_guard<std::mutex> lock(mLock);
    for (Handle* handle : mHandles) delete handle;
    mHandles.clear();
    mMountpoint.clear();
}

}  // namespace emu
}  // namespace qvhw
