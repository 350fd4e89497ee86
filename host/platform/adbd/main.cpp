// adbd: the board's adb daemon. Started by init as root, it splits in two: a privileged
// part that only waits, and the daemon proper, which drops to the shell user (unless adb
// root made it stay root on a debuggable board) before it reads a byte from a client.
// What needs root afterwards (adb root, adb unroot, adb reboot) the daemon asks by how it
// ends, and the privileged part does it: a property, then its own end, so that init
// starts adbd again.
#define LOG_TAG "adbd"

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <log/log.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Auth.h"
#include "Daemon.h"

using namespace qvhw::adbd;

namespace {

constexpr uid_t kShellUid = 2000;
// The shell user's groups in an adb session, as the platform's adbd gives them: adb, log,
// input, inet, net_bt, net_bt_admin, sdcard_r, sdcard_rw, net_bw_stats, readproc, uhid.
constexpr gid_t kShellGroups[] = {2000, 1011, 1007, 1004, 3003, 3002,
                                  3001, 1028, 1015, 3006, 3009, 3011};

// The daemon's exit status for each task of the privileged part.
int statusOf(AfterExit after) {
    switch (after) {
        case AfterExit::kNothing:
            return 0;
        case AfterExit::kRestartAsRoot:
            return 10;
        case AfterExit::kRestartAsShell:
            return 11;
        case AfterExit::kReboot:
            return 12;
    }
    return 0;
}

std::string property(const char* name, const char* fallback = "") {
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, fallback);
    return value;
}

int usage() {
    fprintf(stderr,
            "usage: adbd [--listen ADDR:PORT] [--keys FILE]\n"
            "  the listening socket is init's (QVHW_ADB_FD) unless --listen names one;\n"
            "  the trusted keys are DIR/data/misc/adb/adb_keys (QVHW_DEVICE=DIR) by default\n");
    return 2;
}

int listenOn(const std::string& where) {
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
    address.sin_port = htons(static_cast<uint16_t>(atoi(where.c_str() + colon + 1)));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    printf("adbd listens on %s:%d\n", where.substr(0, colon).c_str(), ntohs(address.sin_port));
    fflush(stdout);
    return fd;
}

// The shell user's rights, and nothing of root's: its groups, its ids, no capability left
// in any set, the bounding set emptied first.
bool dropToShell() {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (setgroups(sizeof kShellGroups / sizeof kShellGroups[0], kShellGroups) != 0 ||
        setresgid(kShellUid, kShellUid, kShellUid) != 0 ||
        setresuid(kShellUid, kShellUid, kShellUid) != 0) {
        ALOGE("cannot become the shell user: %s", strerror(errno));
        return false;
    }
    return getuid() == kShellUid && geteuid() == kShellUid;
}

std::vector<std::string> shellEnvironment(bool root) {
    std::vector<std::string> env = {
            // The board's folders first; the host's, which the sandbox shows, after them. No
            // /sbin ahead of /system/bin: in the sandbox it is the host's, whose service
            // (Debian's init script tool) would shadow the board's.
            "PATH=/system/bin:/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin:/usr/bin:/bin",
            "HOME=/",
            "TMPDIR=/data/local/tmp",
            "ANDROID_DATA=/data",
            "ANDROID_ROOT=/system",
            std::string("USER=") + (root ? "root" : "shell"),
            std::string("LOGNAME=") + (root ? "root" : "shell"),
            "SHELL=/system/bin/sh",
    };
    // The platform layer finds its board through it (properties, the log, binder).
    const char* device = getenv("QVHW_DEVICE");
    if (device != nullptr) env.push_back(std::string("QVHW_DEVICE=") + device);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(name);
        if (value != nullptr) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// The privileged part: waits for the daemon, passes stop signals on, then does what the
// daemon's status asks.
int supervise(pid_t daemon, int signals) {
    for (;;) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != sizeof info) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (info.ssi_signo != SIGCHLD) {
            kill(daemon, static_cast<int>(info.ssi_signo));
            continue;
        }
        int status = 0;
        if (waitpid(daemon, &status, WNOHANG) != daemon) continue;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 10 || code == 11) {
            // init starts adbd again, which reads it.
            property_set("service.adb.root", code == 10 ? "1" : "0");
        } else if (code == 12) {
            property_set("sys.powerctl", "reboot,adb");
        }
        if (WIFSIGNALED(status)) {
            ALOGE("the daemon was killed by signal %d", WTERMSIG(status));
            return 1;
        }
        return code >= 10 && code <= 12 ? 0 : code;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, keysPath;
    const char* device = getenv("QVHW_DEVICE");
    if (device != nullptr) keysPath = std::string(device) + "/data/misc/adb/adb_keys";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (arg == "--keys" && i + 1 < argc) {
            keysPath = argv[++i];
        } else {
            return usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int listenFd = -1;
    if (!listen.empty()) {
        listenFd = listenOn(listen);
        if (listenFd < 0) {
            fprintf(stderr, "adbd: cannot listen on %s: %s\n", listen.c_str(), strerror(errno));
            return 1;
        }
    } else {
        const char* fd = getenv("QVHW_ADB_FD");
        listenFd = fd != nullptr ? atoi(fd) : -1;
        int type = 0;
        socklen_t length = sizeof type;
        if (listenFd < 0 || getsockopt(listenFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            type != SOCK_STREAM) {
            fprintf(stderr, "adbd: no listening socket from init (QVHW_ADB_FD); use --listen\n");
            return usage();
        }
        fcntl(listenFd, F_SETFD, FD_CLOEXEC);
    }
    fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);

    // As on the board: secure unless the build says otherwise, root only when debuggable.
    Context context;
    context.secure = property("ro.adb.secure", "1") != "0";
    context.debuggable = property("ro.debuggable", "0") == "1";
    const bool privileged = getuid() == 0;
    context.root = privileged && context.debuggable && property("service.adb.root") == "1";
    KeyRing keys;
    std::string keyText;
    if (!keysPath.empty()) {
        std::ifstream in(keysPath);
        std::stringstream text;
        text << in.rdbuf();
        keyText = text.str();
    }
    const int refused = keys.add(keyText);
    if (refused > 0) ALOGW("%s: %d lines are not adb keys", keysPath.c_str(), refused);
    if (context.secure && keys.size() == 0) {
        ALOGW("no trusted key in %s: every client is refused", keysPath.c_str());
    }
    context.keys = &keys;
    context.banner = "device::ro.product.name=" + property("ro.product.name") +
                     ";ro.product.model=" + property("ro.product.model") +
                     ";ro.product.device=" + property("ro.product.device") + ";features=shell_v2";
    context.shellPath = access("/system/bin/sh", X_OK) == 0 ? "/system/bin/sh" : "/bin/sh";
    context.shellEnv = shellEnvironment(context.root);

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signals = signalfd(-1, &mask, SFD_CLOEXEC);

    pid_t daemon = 0;
    if (privileged) {
        daemon = fork();
        if (daemon < 0) {
            ALOGE("fork: %s", strerror(errno));
            return 1;
        }
        if (daemon > 0) {
            close(listenFd);
            return supervise(daemon, signals);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!context.root && !dropToShell()) _exit(1);
    }
    // Its own signalfd: the privileged part's shares no open file with it.
    close(signals);
    const int daemonSignals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    ALOGI("adbd serves as %s (%s)", getuid() == 0 ? "root" : "shell",
          context.secure ? "secure: the board owner's key only" : "no authentication");
    AfterExit after;
    {
        Daemon loop(listenFd, daemonSignals, context);
        after = loop.run();
    }
    close(listenFd);
    return statusOf(after);
}
