// gtest entry for unit tests of code that reaches the board's fixed paths.
//
// The daemon's modules open /vendor/etc/..., /sys/class/..., /proc/device-tree/... and
// /dev/... by their real names. Their unit tests therefore run inside a private mount
// namespace (Debian's bubblewrap) whose root is a fresh tmpfs: /usr and /etc come from
// the host read-only, the source and build trees and /tmp are shared, and /vendor, /sys,
// /proc (with the host's process entries linked in) and /dev are empty and writable, so a
// test lays out exactly the fixture tree it needs and nothing leaks onto the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kMarker = "QVHW_TEST_SANDBOXED";

void reexecInSandbox(int argc, char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        exit(2);
    }
    self[n] = '\0';
    std::vector<std::string> args = {"bwrap", "--die-with-parent", "--unshare-pid"};
    if (geteuid() != 0) args.push_back("--unshare-user");
    auto add = [&](std::initializer_list<const char*> more) {
        for (const char* a : more) args.emplace_back(a);
    };
    add({"--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"});
    for (const char* link : {"bin", "lib", "lib64", "sbin", "lib32", "libx32"}) {
        std::string target = std::string("/") + link;
        char buf[256];
        ssize_t len = readlink(target.c_str(), buf, sizeof buf - 1);
        if (len > 0) {
            buf[len] = '\0';
            args.insert(args.end(), {"--symlink", buf, target});
        }
    }
    add({"--bind", "/tmp", "/tmp", "--dev", "/dev", "--tmpfs", "/sys", "--tmpfs", "/vendor"});
    add({"--proc", "/.hostproc", "--tmpfs", "/proc"});
    for (const char* entry : {"self", "thread-self", "mounts", "meminfo", "cpuinfo", "stat",
                              "filesystems", "sys", "uptime", "loadavg", "version"}) {
        args.insert(args.end(), {"--symlink", std::string("/.hostproc/") + entry,
                                 std::string("/proc/") + entry});
    }
    add({"--dir", "/proc/device-tree"});
    args.insert(args.end(), {"--bind", QVHW_SOURCE_DIR, QVHW_SOURCE_DIR});
    args.insert(args.end(), {"--bind", QVHW_BINARY_DIR, QVHW_BINARY_DIR});
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) args.insert(args.end(), {"--chdir", cwd});
    args.insert(args.end(), {"--setenv", kMarker, "1", "--", self});
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("bwrap", cargs.data());
    fprintf(stderr, "cannot run bwrap (install Debian's bubblewrap): %s\n", strerror(errno));
    exit(2);
}

// The sandbox's /proc is a tmpfs (so that /proc/device-tree can be laid out), holding
// links to a real procfs at /.hostproc. Process folders are linked too, because some
// readers build "/proc/<pid>/..." from getpid() (LeakSanitizer lists /proc/<pid>/task
// at exit). The sandbox has its own pid namespace, whose pids count up from 1, so
// links for the first pids cover every process a test starts; dangling links are
// harmless.
void linkProcessFolders() {
    constexpr int kPids = 8192;
    for (int pid = 1; pid <= kPids; ++pid) {
        std::string target = "/.hostproc/" + std::to_string(pid);
        std::string link = "/proc/" + std::to_string(pid);
        if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv(kMarker) == nullptr) reexecInSandbox(argc, argv);
    linkProcessFolders();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
