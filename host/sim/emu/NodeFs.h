// The board's driver nodes: a FUSE file system whose files answer like sysfs attributes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;

namespace qvhw {
namespace emu {

// What one node does. Every callback runs on the file system's single service thread,
// one at a time, so a model's node callbacks never race each other; state that the
// model also touches from control()/stateText() needs the model's own lock.
//
// Node callbacks may add and remove nodes (GPIO export creates gpioN/): the file system
// holds no lock while it calls them.
struct NodeOps {
    // Permission bits. As in kernfs, an open for reading fails with EACCES when no read
    // bit is set and an open for writing when no write bit is set, even for root.
    mode_t mode = 0644;
    // The node's owner and group on the board (as its ueventd or init rules give them:
    // the LED driver's nodes are system's). The kernel judges every open by them and the
    // mode, with the caller's board ids and groups.
    uid_t uid = 0;
    gid_t gid = 0;

    // The node's content, produced when the node is opened for reading (O_RDONLY or
    // O_RDWR), as a sysfs show() does; reads at any offset are served from that text.
    // Null: reads fail with EIO.
    std::function<std::string()> read;

    // One driver write, as a sysfs store(): the bytes of one write(2), at most kMaxWrite
    // of them (a longer write(2) stores its first kMaxWrite bytes and returns that count,
    // so stdio writes the rest as the next store). Answer 0 to accept or a negative errno
    // (-EINVAL) that this write(2) fails with (and so the writer's fflush()/fclose()).
    // Null: write(2) fails with EIO.
    std::function<int(const std::string& bytes)> write;

    // An ioctl on an open node. `data` is the request's argument buffer of `size` bytes
    // (_IOC_SIZE of the request; in and out as its direction says). Answer >= 0 (the
    // ioctl's result) or a negative errno. Null: ENOTTY.
    std::function<int(unsigned int request, void* data, size_t size)> ioctl;

    // When true (the default) the file system itself records "node write", "node
    // write-error" and "node read" in the board trace. Models that trace in their own
    // terms (gpio export N) set it to false.
    bool trace = true;
};

class NodeFs {
  public:
    static constexpr size_t kMaxWrite = 4096;  // a sysfs store() gets at most one page

    // The FUSE requests the kernel has sent, by kind (what a node access costs).
    struct Requests {
        enum Kind {
            Lookup,
            Forget,
            Getattr,
            Setattr,
            Open,
            Read,
            Write,
            Flush,
            Release,
            Opendir,
            Readdir,
            Releasedir,
            Ioctl,
            Other,
            kKinds
        };
        uint64_t count[kKinds] = {};
        uint64_t total() const;
        Requests operator-(const Requests& earlier) const;
    };
    // "OPEN 2, GETATTR 2, WRITE 1, READ 1, RELEASE 2: 8" for `requests` over `per`
    // accesses (the kinds that were sent, each per access).
    static std::string describe(const Requests& requests, double per = 1);

    NodeFs();
    ~NodeFs();
    NodeFs(const NodeFs&) = delete;
    NodeFs& operator=(const NodeFs&) = delete;

    // Paths are the board's absolute paths ("/sys/class/rgbled/set_color"). Missing
    // parent directories are created implicitly. These can be called before and after
    // mount(), from any thread, also from inside a node callback.
    //
    // Answers false when the path is malformed or already taken (or, for remove, absent).
    bool addDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
    bool addNode(const std::string& path, NodeOps ops);
    // Removes a node or a directory with everything below it.
    bool remove(const std::string& path);
    bool exists(const std::string& path) const;

    // The topmost entries that a model added itself (whose parents were all created
    // implicitly): the sandbox binds exactly these at their board paths. For example
    // "/sys/class/rgbled" (a directory) and "/dev/v4l-subdev0" (a node).
    std::vector<std::string> bindPoints() const;

    // How board ids are shown to the kernel (the host ids that the board's user namespace
    // maps them to). Without it board root is the user running this, others unchanged.
    void setHostIds(std::function<uid_t(uid_t)> uid, std::function<gid_t(gid_t)> gid);
    uid_t hostUid(uid_t boardUid) const;
    gid_t hostGid(gid_t boardGid) const;

    // Mounts at `mountpoint` (an existing empty directory) and serves on a thread of
    // its own. allowOther: let other users in (needs root or user_allow_other). The
    // mount's root is the board root's alone: the board's processes reach the nodes
    // through the sandbox's binds of them, never through the mount point.
    //
    // The kernel keeps the names and attributes of the entries that exist at mount time
    // (as sysfs's dentries stay until a driver removes the attribute), so opening a node
    // costs no lookup and fstat no request; entries added later are asked for each time.
    // remove() of a kept entry has the kernel forget it before it returns (from a node
    // callback: as soon as the callback has returned), so call it without holding a lock
    // that a node callback may wait for.
    bool mount(const std::string& mountpoint, bool allowOther, std::string* error);
    // Unmounts and joins the service thread; safe to call twice.
    void unmount();
    // Detaches whatever is mounted at `mountpoint` (also a dead mount left by a process
    // that was killed): umount2 as root, Debian's fusermount3 for a normal user.
    static bool detachMount(const std::string& mountpoint);
    const std::string& mountpoint() const { return mMountpoint; }
    // What the kernel has sent so far.
    Requests requests() const;

    // The in-process interface, for the models' tests and the fuzz target: what the FUSE
    // operations do, on a board path, without mounting anything.
    //
    // One driver write as one write(2) stores it, without the kernel: the node's write
    // callback and the trace. Answers 0 or a negative errno (-ENOENT for no such node, -EIO
    // for one without a write, -EFBIG for more than kMaxWrite bytes, which the mounted node
    // would cut to a page).
    int write(const std::string& path, const std::string& bytes);
    // One open for reading and its reads, without the kernel: the open's permission check
    // (-EACCES without a read bit), the node's content as every read of that open sees it,
    // and the trace's "node read". Answers 0, -ENOENT, -EISDIR or -EIO (no read callback).
    int read(const std::string& path, std::string* content);
    // An ioctl as an open node gets it: `data` holds the request's _IOC_SIZE bytes (zeroed
    // first for a request that only reads). Answers the model's result, -ENOENT, -EISDIR or
    // -ENOTTY (no ioctl callback).
    int ioctl(const std::string& path, unsigned int request, void* data);
    // Every node's path (directories not included), sorted.
    std::vector<std::string> nodePaths() const;

    // The FUSE operations reach the tree through these (NodeFs.cpp).
    struct Entry;
    struct Handle;
    class Ops;

  private:
    void track(Handle* handle);
    void untrack(Handle* handle);
    std::shared_ptr<Entry> lookup(const std::string& path) const;
    std::shared_ptr<Entry> walk(const std::string& path, bool create, bool* created);
    // The entry the kernel knows as `ino`; null when it knows no such one.
    std::shared_ptr<Entry> byInode(uint64_t ino) const;
    // The child `name` of inode `parent`, now known to the kernel once more.
    std::shared_ptr<Entry> lookupChild(uint64_t parent, const std::string& name);
    void forget(uint64_t ino, uint64_t count);
    // Each child's name, inode number and type, for a directory listing.
    std::vector<std::pair<std::string, struct stat>> children(const Entry& dir) const;
    // Has the kernel drop its entry of `name` below `parent` (a kept entry removed).
    void invalidate(uint64_t parent, const std::string& name);
    void invalidations();

    mutable std::mutex mLock;
    std::shared_ptr<Entry> mRoot;
    std::function<uid_t(uid_t)> mHostUid;  // set before mount(), read by the service thread
    std::function<gid_t(gid_t)> mHostGid;
    uint64_t mNextInode = 2;  // 1 is the root's (FUSE_ROOT_ID)
    // What the kernel holds: inode -> entry and its lookup count (FORGET lowers it).
    struct Known {
        std::shared_ptr<Entry> entry;
        uint64_t lookups = 0;
    };
    std::map<uint64_t, Known> mKnown;
    std::atomic<uint64_t> mRequests[Requests::kKinds] = {};
    struct fuse_session* mSession = nullptr;
    std::thread mThread;
    std::atomic<std::thread::id> mServiceThread{};
    // Kept entries removed from inside a node callback, for the invalidation thread:
    // the service thread itself must not wait for the kernel's directory lock, which a
    // lookup waiting for the service thread may hold.
    std::mutex mInvalLock;
    std::vector<std::pair<uint64_t, std::string>> mInvalQueue;
    uint64_t mInvalQueued = 0, mInvalDone = 0;
    bool mInvalStop = false;
    std::condition_variable mInvalWake, mInvalDoneWake;
    std::thread mInvalThread;
    // Set by the service thread when its loop has returned; shared with the thread, which
    // may outlive this object when its session cannot be ended (unmount()).
    std::shared_ptr<std::atomic<bool>> mLoopEnded;
    std::string mMountpoint;
    // Open handles: the kernel sends release after close() has returned, so handles can
    // still be open when the file system is unmounted; unmount() frees them.
    std::set<Handle*> mHandles;
};

}  // namespace emu
}  // namespace qvhw
