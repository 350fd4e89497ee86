// The board's init in the instance: the .rc files it reads, how each service runs on this
// host (in the board's sandbox, or beside it as the service manager), the ends of their
// processes, the ctl.* properties and the services' stop when the board stops.
#include <android/log.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qvhw/PropertyStore.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Emulator.h"
#include "ParseNumber.h"
#include "Sandbox.h"
#include "Trace.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kInitTag = "init";
constexpr const char* kPowerCtl = "sys.powerctl";

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The board binaries the tree builds, by the path their .rc names. The service manager
// runs on the host beside the sandbox, as it always has; every other service runs in the
// board's sandbox, a binary the tree does not build at its board path (the board's root/
// or the host's /usr).
struct BuiltBinary {
    const char* boardPath;
    const char* built;  // under the build tree
    bool host;
    // What the service makes in the run dir once it serves: its start waits for it, so
    // that the services after it find it (the log daemon takes every other one's lines).
    const char* ready = nullptr;
};
const BuiltBinary kBuilt[] = {
        {"/system/bin/logd", "bin/logd", true, "socket/logd"},
        {"/system/bin/servicemanager", "bin/servicemanager", true},
        {"/vendor/bin/qvhwd", "bin/qvhwd", false},
        {"/system/bin/adbd", "bin/adbd", false},
};
// adbd takes its listening socket from init, so that its port stays while it restarts.
constexpr const char* kAdbdPath = "/system/bin/adbd";
// How long a service may take to make what it makes once it serves.
constexpr int kReadyWaitMs = 5000;

// Who a service runs as: its `user`, `group` and `capabilities` options, in board ids.
Credentials credentialsOf(const init::ServiceDef& def) {
    Credentials c{def.uid, def.gid, def.supplementaryGroups, std::nullopt};
    if (def.capabilitiesGiven) c.capabilities = def.capabilities;
    return c;
}

const BuiltBinary* builtBinary(const std::string& boardPath) {
    for (const BuiltBinary& b : kBuilt) {
        if (boardPath == b.boardPath) return &b;
    }
    return nullptr;
}

// A /proc/PID/comm: the binary's file name, cut to 15 bytes.
std::string commOf(const std::string& path) {
    return fs::path(path).filename().string().substr(0, 15);
}

}  // namespace

// The partitions' init folders, as the board's init reads them: the system's, the
// vendor's, the ODM's, each with what the tree builds (build/root/) and then what the
// board adds (its root/).
bool Emulator::loadInit(std::string* error) {
    std::vector<std::string> folders;
    for (const char* partition : {"system", "vendor", "odm"}) {
        for (const std::string& root : {mOptions.buildDir + "/root", mBoard.root}) {
            folders.push_back(root + "/" + partition + "/etc/init");
        }
    }
    std::vector<init::ServiceDef> services;
    if (!init::loadRcFolders(folders, &services, error)) return false;
    for (const init::ServiceDef& def : services) {
        const BuiltBinary* built = builtBinary(def.argv[0]);
        if (built == nullptr) continue;
        const std::string path = mOptions.buildDir + "/" + built->built;
        if (access(path.c_str(), X_OK) != 0) {
            *error = path + ": not built (build the tree first: ./qvhw build)";
            return false;
        }
    }
    init::Supervisor::Hooks hooks;
    hooks.start = [this](const init::ServiceDef& def, std::string* why) {
        const bool started = startService(def, why);
        if (!started && mBooting && mBootError.empty()) mBootError = *why;
        return started;
    };
    hooks.kill = [this](const init::ServiceDef& def) { killService(def); };
    hooks.state = [this](const std::string& name, const std::string& state) {
        setServiceState(name, state);
    };
    hooks.setprop = [this](const std::string& name, const std::string& value) {
        std::string why;
        if (!PropertyStore(mRunDir).set(name, value, &why)) {
            __android_log_print(ANDROID_LOG_ERROR, kInitTag, "onrestart setprop %s: %s",
                                name.c_str(), why.c_str());
        }
    };
    hooks.reboot = [this](const std::string& why) { rebootBoard(why); };
    hooks.log = [](const std::string& text, bool failure) {
        __android_log_print(failure ? ANDROID_LOG_ERROR : ANDROID_LOG_INFO, kInitTag, "%s",
                            text.c_str());
    };
    mInit = std::make_unique<init::Supervisor>(std::move(services), hooks);
    return true;
}

bool Emulator::sandboxCommand(const init::ServiceDef& def, std::vector<std::string>* args,
                              std::string* error) {
    SandboxLayout layout;
    layout.boardRoot = mBoard.root;
    layout.runDir = mRunDir;
    layout.dataDir = mRunDir + "/data";
    layout.terminals = def.argv[0] == kAdbdPath;
    layout.buildDir = mOptions.buildDir;
    // The board's userland, where the tree's build lays it out (tools/board).
    const std::string systemBin = mOptions.buildDir + "/root/system/bin";
    if (access((systemBin + "/sh").c_str(), F_OK) == 0) layout.systemBin = systemBin;
    layout.nodesMount = mNodesMount;
    layout.nodeBindPoints = mNodes.bindPoints();
    for (const BoardDevice& device : mDevices) {
        layout.devices.emplace_back(device.hostPath, device.boardPath);
    }
    layout.credentials = credentialsOf(def);
    // A sanitizer build's settings reach the service through the cleared environment.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(name);
        if (value != nullptr) layout.env.emplace_back(name, value);
    }
    // The board's allocator hands the pages of freed memory back to the system after a
    // while. glibc keeps them wherever a live chunk pins a page: in the arena of each pool
    // thread (whose top malloc_trim never touches) and behind each thread's cache of freed
    // chunks. After 64 000 callbacks come and go the daemon held 4 MB more than before,
    // with 65 kB more in use. One arena, with the pool's trim when idle, gives it back.
    // Without any thread cache, though, every allocation takes that arena's lock, and the
    // pool's threads queue on it (getHardwareInfo with 4 callers made 2.5 times the calls
    // of one). A cache of two chunks a size, for chunks of up to 128 bytes, takes most of
    // the small allocations of a call off the lock (3.3 times) and pins little (416 kB
    // after the soak's load, 3.2 MB with glibc's default cache). GLIBC_TUNABLES in
    // qvhwemu's environment replaces this setting.
    const char* tunables = getenv("GLIBC_TUNABLES");
    layout.env.emplace_back("GLIBC_TUNABLES",
                            tunables != nullptr ? tunables
                                                : "glibc.malloc.arena_max=1:glibc.malloc."
                                                  "tcache_count=2:glibc.malloc.tcache_max=128");
    // In a sanitizer build, the SIGTERM that stops the board first has the service look
    // for leaks (host/platform/liblog/LeakCheckOnStop.cpp); the report comes out in the log.
    // adbd has a stop of its own (SIGTERM ends its loop, and its exit is checked as any
    // program's); the stop watcher's thread would also leave a forked adbd a thread that
    // its leak check then cannot find.
    if (def.argv[0] != kAdbdPath) layout.env.emplace_back("QVHW_LEAK_CHECK_ON_STOP", "1");
    if (def.argv[0] == kAdbdPath && mAdbFd >= 0) {
        layout.env.emplace_back("QVHW_ADB_FD", std::to_string(mAdbFd));
    }
    std::vector<std::string> command = def.argv;
    const BuiltBinary* built = builtBinary(def.argv[0]);
    if (built != nullptr) command[0] = mOptions.buildDir + "/" + built->built;
    if (!mOptions.timeRate.empty()) {
        // faketime multiplies every delay the service's sleeps overrun by, timer slack
        // included (50 us a sleep by default, 5 ms of the daemon's clock at 100x, some
        // 8 s over the Zigbee probe's 1608 sleeps): the sandbox inherits none.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        command.insert(command.begin(), {"/usr/bin/faketime", "-f", "+0 x" + mOptions.timeRate});
        layout.sharedMemory = true;
        // libfaketime is preloaded ahead of an address-sanitized service's runtime. The
        // sanitizer's allocator must not read the clock: its first clock_gettime would
        // run libfaketime's set-up, whose dlsym allocates, inside the allocator's lock,
        // and the service would hang at its first allocation. Release-to-OS timing is the
        // allocator's only clock reader.
        const std::string asanUnderFaketime =
                "verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1";
        bool found = false;
        for (auto& [key, value] : layout.env) {
            if (key != "ASAN_OPTIONS") continue;
            value += ":" + asanUnderFaketime;
            found = true;
        }
        if (!found) layout.env.emplace_back("ASAN_OPTIONS", asanUnderFaketime);
    }
    layout.command = command;
    layout.passwd = mRunDir + "/etc/passwd";
    layout.group = mRunDir + "/etc/group";
    if (!sandboxArgs(layout, args, error)) return false;
    (*args)[0] = "/usr/bin/bwrap";
    return true;
}

bool Emulator::startService(const init::ServiceDef& def, std::string* error) {
    const BuiltBinary* built = builtBinary(def.argv[0]);
    ServiceProcess next;
    next.sandboxed = built == nullptr || !built->host;
    next.comm = commOf(def.argv[0]);
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    if (next.sandboxed) {
        if (!sandboxCommand(def, &args, error)) return false;
    } else {
        args = def.argv;
        args[0] = mOptions.buildDir + "/" + built->built;
        env = {{"QVHW_DEVICE", mRunDir}, {"QVHW_LEAK_CHECK_ON_STOP", "1"}};
    }
    ServiceProcess& p = mProcesses[def.name];
    // What the last process left in its pipe is its own.
    if (p.child.outFd >= 0) pumpOutput(&p.child, true);
    if (p.child.outFd >= 0) close(p.child.outFd);
    p.child.outFd = -1;
    // Every service runs in the board's user namespace; a sandbox takes its credentials
    // on inside (sandboxCommand), any other service right before its exec.
    ChildIdentity identity{mUserNs.fd(), {}};
    if (def.argv[0] == kAdbdPath) identity.inheritFd = mAdbFd;
    if (!next.sandboxed) identity.credentials = credentialsOf(def);
    if (!spawnChild(def.name, args, env, &next.child, error, identity)) return false;
    p = next;
    mWatch->addProcessGroup(p.child.pid);
    if (std::find(mStartOrder.begin(), mStartOrder.end(), def.name) == mStartOrder.end()) {
        mStartOrder.push_back(def.name);
    }
    if (def.name == "qvhwd" && mPanel) mPanel->setSandboxPid(p.child.pid);
    if (built != nullptr && built->ready != nullptr) {
        const std::string ready = mRunDir + "/" + built->ready;
        const long long deadline = nowMs() + kReadyWaitMs;
        while (access(ready.c_str(), F_OK) != 0) {
            pumpOutput(&p.child, false);
            // Its end is init's to handle: looked at, not reaped.
            siginfo_t info{};
            if (waitid(P_PID, p.child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == p.child.pid) {
                break;
            }
            if (nowMs() > deadline) {
                __android_log_print(ANDROID_LOG_ERROR, kInitTag, "%s did not make %s within %d s",
                                    def.name.c_str(), ready.c_str(), kReadyWaitMs / 1000);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// As the platform's init, the whole process group, at once.
void Emulator::killService(const init::ServiceDef& def) {
    auto it = mProcesses.find(def.name);
    if (it == mProcesses.end() || it->second.child.pid <= 0 || it->second.child.ended) return;
    kill(-it->second.child.pid, SIGKILL);
}

void Emulator::reapServices() {
    for (auto& [name, p] : mProcesses) {
        if (p.child.pid <= 0 || p.child.ended || !reapChild(&p.child)) continue;
        pumpOutput(&p.child, true);
        // What is left of its group (a shell command's children) goes with it.
        kill(-p.child.pid, SIGKILL);
        mWatch->removeProcessGroup(p.child.pid);
        const std::string how = describeExit(p.child.exitStatus, p.sandboxed);
        traceRecord("board", "service-ended", name + " " + how);
        mInit->exited(name, how, nowMs());
        if (!mRebootWhy.empty()) return;
    }
}

void Emulator::setServiceState(const std::string& name, const std::string& state) {
    std::string why;
    if (!PropertyStore(mRunDir).set("init.svc." + name, state, &why)) {
        __android_log_print(ANDROID_LOG_ERROR, kInitTag, "init.svc.%s: %s", name.c_str(),
                            why.c_str());
    }
}

void Emulator::rebootBoard(const std::string& why) {
    mRebootWhy = why;
    traceRecord("board", "reboot", "bootloader: " + why);
}

// `setprop ctl.start NAME` and its kin reach init as properties that are never kept: each
// is taken out of the store as soon as it is seen. Two values written in one breath to
// the same name may reach init as the last one only, as any property read late would.
void Emulator::serveControlProperties() {
    if (mPropertyWatch < 0) return;
    alignas(inotify_event) char buf[4096];
    bool rescan = false, powerctl = false;
    for (;;) {
        const ssize_t n = read(mPropertyWatch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->mask & IN_Q_OVERFLOW) rescan = true;
            if (event->len > 0 && strncmp(event->name, "ctl.", 4) == 0) rescan = true;
            if (event->len > 0 && strcmp(event->name, kPowerCtl) == 0) powerctl = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (powerctl) servePowerControl();
    if (!rescan) return;
    const std::string folder = mRunDir + "/properties";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ctl.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        // A value is at most 91 bytes; a crafted file cannot make init read more.
        char value[128] = {};
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ssize_t length = fd >= 0 ? read(fd, value, sizeof value - 1) : -1;
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        if (length < 0) continue;
        std::string target(value, static_cast<size_t>(length));
        while (!target.empty() && isspace(static_cast<unsigned char>(target.back()))) {
            target.pop_back();
        }
        const std::string verb = name.substr(4);
        __android_log_print(ANDROID_LOG_INFO, kInitTag, "Received control message '%s' for '%s'",
                            verb.c_str(), target.c_str());
        std::string why;
        if (!mInit->control(verb, target, nowMs(), &why)) {
            __android_log_print(ANDROID_LOG_ERROR, kInitTag, "%s", why.c_str());
        }
    }
}

// `setprop sys.powerctl reboot[,REASON]` (adb reboot, the board's reboot command): the
// board reboots in place (BoardReboot.cpp). Other values (shutdown) are refused in the log.
void Emulator::servePowerControl() {
    std::string value;
    if (!PropertyStore(mRunDir).get(kPowerCtl, &value) || value.empty()) return;
    __android_log_print(ANDROID_LOG_INFO, kInitTag, "Received sys.powerctl='%s'", value.c_str());
    if (value == "reboot" || value.rfind("reboot,", 0) == 0) {
        mRebootAsked = true;
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kInitTag,
                            "sys.powerctl '%s': this board reboots only (stop it on the host)",
                            value.c_str());
    }
}

ServiceProcess* Emulator::processOf(const Child* child) {
    for (auto& [name, p] : mProcesses) {
        if (&p.child == child) return &p;
    }
    return nullptr;
}

// A sandboxed service's pid as the board's processes see it, the one its own log lines
// carry: the process below the sandbox's bubblewrap named as its binary, read from the
// last field of its NSpid line (the innermost pid namespace). 0 until it runs.
pid_t Emulator::boardPid(ServiceProcess* p) {
    if (p->boardPid > 0 || p->child.pid <= 0 || p->child.ended || !p->sandboxed) {
        return p->boardPid;
    }
    // Until it is found, /proc is read at most every 200 ms.
    if (nowMs() - p->lastScanMs < 200) return 0;
    p->lastScanMs = nowMs();
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        pid_t pid = 0;
        if (!parseInteger(entry.path().filename().string(), &pid, 1, INT_MAX)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "PID (COMM) STATE PPID ...": the command may hold blanks and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children[parent].push_back(pid);
    }
    std::vector<pid_t> below = {p->child.pid};
    for (size_t i = 0; i < below.size() && i < 256; ++i) {
        for (pid_t child : children[below[i]]) below.push_back(child);
        if (i == 0) continue;
        const std::string dir = "/proc/" + std::to_string(below[i]);
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != p->comm) continue;
        p->hostPid = below[i];
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream ids(line.substr(6));
            for (pid_t id; ids >> id;) p->boardPid = id;
        }
        break;
    }
    return p->boardPid;
}

// The group's SIGTERM would also end bubblewrap, and the sandbox's processes with it at
// once: the service is told first and alone, so that what it does on SIGTERM (a sanitizer
// build looks for leaks, host/platform/liblog/LeakCheckOnStop.cpp) runs to its end.
void Emulator::stopSandboxedFirst(ServiceProcess* p, int graceMs) {
    if (p->child.pid <= 0 || p->child.ended) return;
    p->lastScanMs = 0;
    if (boardPid(p) <= 0 || p->hostPid <= 0) return;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(p->hostPid) + "/comm"), comm);
    if (comm != p->comm || kill(p->hostPid, SIGTERM) != 0) return;
    const long long deadline = nowMs() + graceMs;
    // Woken by the sandbox's end (its pidfd) or by output, which keeps flowing meanwhile:
    // a report longer than the pipe must not stall it. Without a pidfd (a kernel before
    // 5.3) the deadline ends it at the latest.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, p->child.pid, 0));
    for (long long left; !reapChild(&p->child) && (left = deadline - nowMs()) > 0;) {
        pollfd fds[2] = {{ended, POLLIN, 0}, {p->child.outFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        pumpOutput(&p->child, false);
    }
    if (ended >= 0) close(ended);
}

// The board's shutdown: the services in the reverse order of their first start (the
// daemon before the service manager), each SIGTERM first, SIGKILL after the grace.
void Emulator::stopServices() {
    constexpr int kStopGraceMs = 3000;
    for (auto name = mStartOrder.rbegin(); name != mStartOrder.rend(); ++name) {
        ServiceProcess& p = mProcesses[*name];
        if (p.child.ended) continue;  // its group was killed when it was reaped
        if (p.sandboxed) stopSandboxedFirst(&p, kStopGraceMs);
        stopChild(&p.child, kStopGraceMs);
        pumpOutput(&p.child, true);
    }
    if (mPropertyWatch >= 0) close(mPropertyWatch);
    mPropertyWatch = -1;
}

}  // namespace emu
}  // namespace qvhw
