// The daemon's sandbox. The root is a fresh tmpfs: only /usr (with its symlinks) and /etc
// come from the host, read-only; /dev holds null, zero, urandom and the UART; /sys is
// empty but for the board's nodes; /proc is a tmpfs with the entries of the sandbox's own
// procfs linked in, so that the board's device-tree folder can sit beside them (procfs
// itself takes no new mount points). The board's files are bound read-only at their
// paths, the driver nodes of the FUSE file system on top, the run dir at its own path,
// its data/ at /data, and the board's userland (mksh, toybox, the platform's commands) at
// /system/bin, first on PATH as on the board.
#include "Sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

// Where the sandbox's own procfs is mounted, out of the daemon's way.
constexpr const char* kProcfs = "/.procfs";
const char* const kProcEntries[] = {"self",    "thread-self", "mounts",    "meminfo", "cpuinfo",
                                    "stat",    "filesystems", "sys",       "uptime",  "loadavg",
                                    "version", "cmdline",     "interrupts"};
// Top-level folders that the sandbox makes itself: the board may add files below them.
const std::set<std::string> kMadeTops = {"/proc", "/dev", "/sys", "/tmp", "/run"};
// Top-level names that come from the host and cannot be a board's.
const std::set<std::string> kHostTops = {"/usr",  "/etc",   "/bin",    "/lib",    "/lib64",
                                         "/sbin", "/lib32", "/libx32", "/.procfs"};
// What the sandbox shows of the instance and the tree: a board's root/ cannot hold them.
const std::set<std::string> kShownTops = {"/data", "/system/bin"};
// The board's PATH, as its init sets it, then the host's folders that the sandbox keeps
// for the board's own programs (bubblewrap's helpers, faketime) and the host's tools that
// the board's commands do not replace.
constexpr const char* kBoardPath =
        "/system/bin:/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin:/usr/sbin:/usr/bin:/sbin:/bin";

bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

class Builder {
  public:
    Builder(const SandboxLayout& layout, std::vector<std::string>* args)
        : mLayout(layout), mArgs(args) {}

    void add(std::initializer_list<std::string> more) {
        mArgs->insert(mArgs->end(), more.begin(), more.end());
    }

    // Lays the board's folder `host` at sandbox path `at`.
    bool layBoardTree(const fs::path& host, const std::string& at, std::string* error) {
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(host, ec)) entries.push_back(e);
        std::sort(entries.begin(), entries.end());
        for (const fs::directory_entry& entry : entries) {
            std::string path = at + "/" + entry.path().filename().string();
            std::string shown = "root" + path;
            if (path == "/proc" && mLayout.terminals) continue;  // a whole procfs there
            if (kHostTops.count(path) != 0) {
                *error =
                        mLayout.boardRoot + path + ": the sandbox takes " + path + " from the host";
                return false;
            }
            if (kShownTops.count(path) != 0) {
                *error = mLayout.boardRoot + path + ": the sandbox shows " + path +
                         (path == "/data" ? " from the instance folder (DIR/data)"
                                          : " from the build (the board's userland)");
                return false;
            }
            bool nodeHere = false, nodeBelow = false;
            for (const std::string& point : mLayout.nodeBindPoints) {
                nodeHere |= point == path;
                nodeBelow |= under(point, path);
            }
            bool deviceHere = false;
            for (const auto& device : mLayout.devices) deviceHere |= device.second == path;
            if (nodeHere || deviceHere || under(mLayout.runDir, path) || path == mLayout.runDir) {
                *error = mLayout.boardRoot + path + ": collides with a simulated driver's " + path +
                         " (leave it out of the board's tree)";
                return false;
            }
            if (entry.is_symlink(ec)) {
                add({"--symlink", fs::read_symlink(entry.path(), ec).string(), path});
            } else if (entry.is_directory(ec)) {
                bool made = kMadeTops.count(path) != 0;
                bool mustDescend = nodeBelow || made || under(mLayout.runDir, path) ||
                                   (path == "/dev" || path == "/proc") ||
                                   (path == "/system" && !mLayout.systemBin.empty());
                if (!mustDescend) {
                    add({"--ro-bind", entry.path().string(), path});
                    continue;
                }
                if (!made) add({"--dir", path});
                if (!layBoardTree(entry.path(), path, error)) return false;
            } else {
                if (path.rfind("/proc/", 0) == 0) {
                    std::string name = path.substr(6);
                    if (std::find(std::begin(kProcEntries), std::end(kProcEntries), name) !=
                        std::end(kProcEntries)) {
                        *error = mLayout.boardRoot + path + ": the sandbox provides " + path;
                        return false;
                    }
                }
                add({"--ro-bind", entry.path().string(), path});
            }
        }
        return true;
    }

  private:
    const SandboxLayout& mLayout;
    std::vector<std::string>* mArgs;
};

}  // namespace

bool sandboxArgs(const SandboxLayout& layout, std::vector<std::string>* args, std::string* error) {
    args->clear();
    Builder b(layout, args);
    // No user namespace of its own: bubblewrap starts in the board's, whose ids the binder
    // layer's callers are judged by (SO_PASSCRED), and lays the sandbox out as its root.
    b.add({"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
           "--hostname", "qvhw-board", "--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--ro-bind",
           "/etc", "/etc"});
    for (const char* link : {"bin", "lib", "lib64", "sbin", "lib32", "libx32"}) {
        std::error_code ec;
        fs::path top = fs::path("/") / link;
        if (fs::is_symlink(top, ec)) {
            b.add({"--symlink", fs::read_symlink(top, ec).string(), top.string()});
        } else if (fs::is_directory(top, ec)) {
            b.add({"--ro-bind", top.string(), top.string()});
        }
    }
    // `id` and `ls -l` name the board's users, not the host's.
    if (!layout.passwd.empty()) b.add({"--ro-bind", layout.passwd, "/etc/passwd"});
    if (!layout.group.empty()) b.add({"--ro-bind", layout.group, "/etc/group"});
    if (layout.terminals) {
        // bubblewrap's own /dev, with a devpts instance of the sandbox's own (/dev/pts,
        // /dev/ptmx): adbd's shells get terminals that no other sandbox sees.
        b.add({"--dev", "/dev"});
    } else {
        b.add({"--tmpfs",         "/dev",         "--dev-bind",
               "/dev/null",       "/dev/null",    "--dev-bind",
               "/dev/zero",       "/dev/zero",    "--dev-bind",
               "/dev/urandom",    "/dev/urandom", "--symlink",
               "/proc/self/fd",   "/dev/fd",      "--symlink",
               "/proc/self/fd/0", "/dev/stdin",   "--symlink",
               "/proc/self/fd/1", "/dev/stdout",  "--symlink",
               "/proc/self/fd/2", "/dev/stderr"});
    }
    // Open to the board's users, as /dev/shm is (faketime's wrapper makes its semaphore there).
    if (layout.sharedMemory) b.add({"--perms", "01777", "--tmpfs", "/dev/shm"});
    // A pseudo-terminal only opens when brought in as a device (--bind fails its open).
    for (const auto& device : layout.devices) b.add({"--dev-bind", device.first, device.second});
    if (layout.terminals) {
        b.add({"--proc", "/proc"});
    } else {
        b.add({"--proc", kProcfs, "--tmpfs", "/proc"});
        for (const char* entry : kProcEntries) {
            b.add({"--symlink", std::string(kProcfs) + "/" + entry,
                   std::string("/proc/") + entry});
        }
        // The board's first processes by number too (bubblewrap's init 1, the command 2,
        // the daemon 3 when a wrapper such as faketime starts it): a process that reads
        // itself as /proc/PID (LeakSanitizer lists its threads in /proc/PID/task) finds
        // itself.
        for (const char* pid : {"1", "2", "3"}) {
            b.add({"--symlink", std::string(kProcfs) + "/" + pid, std::string("/proc/") + pid});
        }
    }
    b.add({"--tmpfs", "/sys", "--perms", "01777", "--tmpfs", "/tmp", "--tmpfs", "/run"});
    if (!b.layBoardTree(layout.boardRoot, "", error)) return false;
    // The folders that bubblewrap would make above a bind target on its own are root's
    // alone (0700), closed to the board's other users: they are made open first.
    std::set<std::string> made;
    auto parents = [&](const std::string& target) {
        std::vector<std::string> missing;
        for (fs::path p = fs::path(target).parent_path(); p != p.root_path() && !p.empty();
             p = p.parent_path()) {
            const std::string dir = p.string();
            if (dir == layout.buildDir || under(dir, layout.buildDir) ||
                kMadeTops.count(dir) != 0 || made.count(dir) != 0) {
                break;
            }
            missing.push_back(dir);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            made.insert(*it);
            b.add({"--perms", "0755", "--dir", *it});
        }
    };
    for (const std::string& point : layout.nodeBindPoints) {
        parents(point);
        b.add({"--bind", layout.nodesMount + point, point});
    }
    parents(layout.buildDir);
    parents(layout.runDir);
    b.add({"--ro-bind", layout.buildDir, layout.buildDir, "--bind", layout.runDir, layout.runDir});
    // The board's /data, where adb push puts files (/data/local/tmp is the shell user's).
    if (!layout.dataDir.empty()) b.add({"--bind", layout.dataDir, "/data"});
    if (!layout.systemBin.empty()) {
        parents("/system/bin");
        b.add({"--ro-bind", layout.systemBin, "/system/bin"});
    }
    b.add({"--clearenv", "--setenv", "PATH", kBoardPath, "--setenv", "HOME", "/", "--setenv",
           "QVHW_DEVICE", layout.runDir});
    for (const auto& [key, value] : layout.env) b.add({"--setenv", key, value});
    b.add({"--chdir", "/", "--"});
    std::vector<std::string> command;
    if (!withCredentials(layout.credentials, layout.command, &command, error)) return false;
    args->insert(args->end(), command.begin(), command.end());
    return true;
}

}  // namespace emu
}  // namespace qvhw
