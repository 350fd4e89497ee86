// The board's driver nodes: the node tree and its FUSE operations (libfuse 3, high-level API).
#define FUSE_USE_VERSION 35
#include "NodeFs.h"

#include <fuse.h>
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
    NodeOps ops;
    std::map<std::string, std::shared_ptr<Entry>> children;
};

// One open of a node. The handle keeps its entry, so a node removed while open (a
// GPIO unexported under a reader) still answers the reader that has it.
struct NodeFs::Handle {
    std::shared_ptr<Entry> entry;
    std::string path;
    std::string content;  // produced at open for readers
    bool readTraced = false;
    std::string pending;  // bytes written since open or the last delivered write
    bool wrote = false;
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

NodeFs* self() {
    return static_cast<NodeFs*>(fuse_get_context()->private_data);
}
NodeFs::Handle* handleOf(fuse_file_info* fi) {
    return reinterpret_cast<NodeFs::Handle*>(static_cast<uintptr_t>(fi->fh));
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

const time_t gStartTime = time(nullptr);

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
    // Nodes come and go at run time (GPIO export): the kernel must not cache names,
    // attributes or contents.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->hard_remove = 1;
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::shared_ptr<NodeFs::Entry> entry = self()->lookup(path);
    if (entry == nullptr) return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = gStartTime;
    if (entry->dir) {
        st->st_mode = S_IFDIR | entry->mode;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | entry->mode;
        st->st_nlink = 1;
        st->st_size = 4096;  // what sysfs reports for every attribute
    }
    return 0;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    std::shared_ptr<NodeFs::Entry> entry = self()->lookup(path);
    if (entry == nullptr) return -ENOENT;
    if (!entry->dir) return -ENOTDIR;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : self()->list(path)) {
        filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
    std::shared_ptr<NodeFs::Entry> entry = self()->lookup(path);
    if (entry == nullptr) return -ENOENT;
    if (entry->dir) return -EISDIR;
    int access = fi->flags & O_ACCMODE;
    bool reading = access == O_RDONLY || access == O_RDWR;
    bool writing = access == O_WRONLY || access == O_RDWR;
    if (int result = checkAccess(*entry, reading, writing); result != 0) return result;
    auto* handle = new NodeFs::Handle;
    handle->entry = entry;
    handle->path = path;
    if (reading && entry->ops.read) handle->content = entry->ops.read();
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    self()->track(handle);
    fi->direct_io = 1;
    return 0;
}

// Nothing can be created in a driver's directory.
int opCreate(const char*, mode_t, fuse_file_info*) {
    return -EACCES;
}
int opMkdir(const char*, mode_t) {
    return -EACCES;
}
int opUnlink(const char*) {
    return -EACCES;
}

// O_TRUNC on a node means nothing to a driver (fopen "w+" sends it).
int opTruncate(const char* path, off_t, fuse_file_info*) {
    return self()->lookup(path) != nullptr ? 0 : -ENOENT;
}

int opRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    NodeFs::Handle* h = handleOf(fi);
    if (!h->entry->ops.read) return -EIO;
    if (!h->readTraced) traceRead(*h->entry, h->path, h->content);
    h->readTraced = true;
    if (off < 0 || static_cast<size_t>(off) >= h->content.size()) return 0;
    size_t n = std::min(size, h->content.size() - static_cast<size_t>(off));
    memcpy(buf, h->content.data() + off, n);
    return static_cast<int>(n);
}

int opWrite(const char*, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    NodeFs::Handle* h = handleOf(fi);
    if (!h->entry->ops.write) return -EIO;
    if (h->pending.size() + size > NodeFs::kMaxWrite) return -EFBIG;
    h->pending.append(buf, size);
    h->wrote = true;
    return static_cast<int>(size);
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

int deliver(NodeFs::Handle* h) {
    if (!h->wrote) return 0;
    std::string bytes;
    bytes.swap(h->pending);
    h->wrote = false;
    return deliverTo(*h->entry, h->path, bytes);
}

// close() waits for flush, so delivering here makes the write happen before close()
// returns and lets the writer see the driver's errno; release comes asynchronously.
int opFlush(const char*, fuse_file_info* fi) {
    return deliver(handleOf(fi));
}

int opRelease(const char*, fuse_file_info* fi) {
    NodeFs::Handle* h = handleOf(fi);
    deliver(h);
    self()->untrack(h);
    delete h;
    return 0;
}

int opIoctl(const char*, unsigned int cmd, void*, fuse_file_info* fi, unsigned int flags,
            void* data) {
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    NodeFs::Handle* h = handleOf(fi);
    return ioctlOn(*h->entry, cmd, data);
}

int opChmod(const char*, mode_t, fuse_file_info*) {
    return -EPERM;
}
int opChown(const char*, uid_t, gid_t, fuse_file_info*) {
    return -EPERM;
}
int opUtimens(const char*, const timespec*, fuse_file_info*) {
    return 0;
}

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opUnlink;
    ops.truncate = opTruncate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.ioctl = opIoctl;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.utimens = opUtimens;
    return ops;
}

}  // namespace

NodeFs::NodeFs() : mRoot(std::make_shared<Entry>()) {
    mRoot->dir = true;
    mRoot->implicit = true;
    mRoot->mode = 0755;
}

NodeFs::~NodeFs() {
    unmount();
}

std::shared_ptr<NodeFs::Entry> NodeFs::walk(const std::string& path, bool create, bool* created) {
    std::vector<std::string> parts;
    if (!splitPath(path, &parts)) return nullptr;
    std::shared_ptr<Entry> at = mRoot;
    for (const std::string& part : parts) {
        if (!at->dir) return nullptr;
        auto it = at->children.find(part);
        if (it == at->children.end()) {
            if (!create) return nullptr;
            auto dir = std::make_shared<Entry>();
            dir->dir = true;
            dir->implicit = true;
            dir->mode = 0755;
            it = at->children.emplace(part, dir).first;
            if (created != nullptr) *created = true;
        }
        at = it->second;
    }
    return at;
}

bool NodeFs::addDir(const std::string& path, mode_t mode) {
    std::lock_guard<std::mutex> lock(mLock);
    bool created = false;
    std::shared_ptr<Entry> entry = walk(path, true, &created);
    if (entry == nullptr || entry == mRoot || !entry->dir) return false;
    // An implicit parent made earlier becomes the model's own directory.
    if (!created && !entry->implicit) return false;
    entry->implicit = false;
    entry->mode = mode;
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
    node->ops = std::move(ops);
    parent->children.emplace(name, node);
    return true;
}

bool NodeFs::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::shared_ptr<Entry> parent = walk(slash == 0 ? "/" : path.substr(0, slash), false, nullptr);
    if (parent == nullptr || !parent->dir) return false;
    return parent->children.erase(path.substr(slash + 1)) == 1;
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

std::vector<std::string> NodeFs::list(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mLock);
    std::shared_ptr<Entry> entry = const_cast<NodeFs*>(this)->walk(path, false, nullptr);
    std::vector<std::string> names;
    if (entry == nullptr || !entry->dir) return names;
    for (const auto& child : entry->children) names.push_back(child.first);
    return names;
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

bool NodeFs::mount(const std::string& mountpoint, bool allowOther, std::string* error) {
    static const fuse_operations kOps = makeOperations();
    std::vector<std::string> argv = {"qvhwemu", "-o", "default_permissions,fsname=qvhwemu"};
    if (allowOther) argv.back() += ",allow_other";
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
    mFuse = fuse_new(&args, &kOps, sizeof kOps, this);
    // fuse_new may copy the arguments into an allocated list of its own.
    fuse_opt_free_args(&args);
    if (mFuse == nullptr) {
        *error = "cannot start the FUSE file system (libfuse3)";
        return false;
    }
    if (fuse_mount(mFuse, mountpoint.c_str()) != 0) {
        fuse_destroy(mFuse);
        mFuse = nullptr;
        *error = "cannot mount a FUSE file system at " + mountpoint +
                 " (needs /dev/fuse; as a normal user also fusermount3 from Debian's fuse3)";
        return false;
    }
    mMountpoint = mountpoint;
    struct fuse* f = mFuse;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    mLoopEnded = ended;
    mThread = std::thread([f, ended] {
        fuse_loop(f);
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
    if (mFuse == nullptr) return;
    fuse_exit(mFuse);
    // fuse_unmount() closes the session's descriptor, which must not happen while the
    // service thread may still read it: another file opened meanwhile could get the
    // number, and the thread would read that one. The loop is ended first: detaching the
    // mount ends the connection; when it cannot be detached, a request of our own wakes
    // the loop, which then sees the exit.
    if (!detachMount(mMountpoint)) {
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
            struct fuse* session;
            std::set<Handle*> handles;
        };
        static std::vector<Kept>* kept = new std::vector<Kept>;
        {
            std::lock_guard<std::mutex> lock(mLock);
            kept->push_back({mFuse, std::move(mHandles)});
            mHandles.clear();
        }
        mThread.detach();
        mFuse = nullptr;
        return;
    }
    fuse_unmount(mFuse);
    if (mThread.joinable()) mThread.join();
    fuse_destroy(mFuse);
    mFuse = nullptr;
    std::lock_guard<std::mutex> lock(mLock);
    for (Handle* handle : mHandles) delete handle;
    mHandles.clear();
    mMountpoint.clear();
}

}  // namespace emu
}  // namespace qvhw
