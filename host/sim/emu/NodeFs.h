// The board's driver nodes: a FUSE file system whose files answer like sysfs attributes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct fuse;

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

    // One driver write: every byte written between open and close, delivered once when
    // the writer closes the node (the first flush after a write). Answer 0 to accept or
    // a negative errno (-EINVAL) that the writer's close()/fclose() fails with. A write
    // of more than kMaxWrite bytes in one open fails with EFBIG before reaching here.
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
    bool mount(const std::string& mountpoint, bool allowOther, std::string* error);
    // Unmounts and joins the service thread; safe to call twice.
    void unmount();
    // Detaches whatever is mounted at `mountpoint` (also a dead mount left by a process
    // that was killed): umount2 as root, Debian's fusermount3 for a normal user.
    static bool detachMount(const std::string& mountpoint);
    const std::string& mountpoint() const { return mMountpoint; }

    // The in-process interface, for the models' tests and the fuzz target: what the FUSE
    // operations do, on a board path, without mounting anything.
    //
    // One driver write as a writer's close() delivers it, without the kernel: the size limit, the
    // node's write callback and the trace. Answers 0 or a negative errno (-ENOENT for no such node,
    // -EIO for one without a write).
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
    void track(Handle* handle);
    void untrack(Handle* handle);
    std::shared_ptr<Entry> lookup(const std::string& path) const;
    std::vector<std::string> list(const std::string& path) const;

  private:
    std::shared_ptr<Entry> walk(const std::string& path, bool create, bool* created);

    mutable std::mutex mLock;
    std::shared_ptr<Entry> mRoot;
    std::function<uid_t(uid_t)> mHostUid;  // set before mount(), read by the service thread
    std::function<gid_t(gid_t)> mHostGid;
    struct fuse* mFuse = nullptr;
    std::thread mThread;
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
