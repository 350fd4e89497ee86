// One board instance: run dir, properties, servicemanager, UART, driver models, the
// sandboxed daemon; the main loop; and a teardown that leaves nothing on the host.
#include "Emulator.h"

#include <android/log.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <qvhw/LogFormat.h>
#include <qvhw/PropertyStore.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ParseNumber.h"
#include "Sandbox.h"
#include "Trace.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kTag = "qvhwemu";
constexpr int kStopGraceMs = 3000;
constexpr int kServiceManagerWaitMs = 5000;
// How long an orderly stop may take before the StopWatch kills what is left.
constexpr int kTeardownGraceMs = 10000;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

bool copyFile(const std::string& from, const std::string& to, std::string* error) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) *error = to + ": " + ec.message();
    return !ec;
}

}  // namespace

Emulator::Emulator(const Options& options) : mOptions(options), mView(isatty(STDOUT_FILENO)) {}

Emulator::~Emulator() {
    teardown("stopped");
}

void Emulator::logLine(const std::string& tag, pid_t pid, const std::string& text) {
    if (!mRunDirReady) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string line = logLinePrefix(now, pid, pid, ANDROID_LOG_INFO, tag.c_str()) + text + "\n";
    // Whole or not at all, as every writer of the log; a lost line is counted and said.
    appendToLog(mRunDir + "/log", line, 1);
}

// A board process's stdout and stderr become log lines under the process's name (the
// serial port set-up prints its failures to standard output).
void Emulator::pumpOutput(Child* child, bool drain) {
    if (child->outFd < 0) return;
    // The daemon's lines carry its pid on the board, as its own log lines do.
    const pid_t pid = child == &mDaemon && daemonBoardPid() > 0 ? daemonBoardPid() : child->pid;
    char buf[4096];
    for (;;) {
        pollfd p{child->outFd, POLLIN, 0};
        if (poll(&p, 1, drain ? 50 : 0) <= 0) return;
        ssize_t n = read(child->outFd, buf, sizeof buf);
        if (n <= 0) {
            if (!child->partial.empty()) logLine(child->name, pid, child->partial);
            child->partial.clear();
            close(child->outFd);
            child->outFd = -1;
            return;
        }
        child->partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = child->partial.find('\n')) != std::string::npos) {
            std::string line = child->partial.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            logLine(child->name, pid, line);
            child->partial.erase(0, nl + 1);
        }
        if (!drain) return;
    }
}

bool Emulator::startServiceManager(std::string* error) {
    std::vector<std::string> argv = {mOptions.buildDir + "/bin/servicemanager"};
    // Who may register which name: the board's policy, when it has one.
    const std::string policy = mBoard.dir + "/service_policy";
    if (access(policy.c_str(), F_OK) == 0) argv.insert(argv.end(), {"--policy", policy});
    if (!spawnChild("servicemanager", argv,
                    {{"QVHW_DEVICE", mRunDir}, {"QVHW_LEAK_CHECK_ON_STOP", "1"}}, &mServiceManager,
                    error)) {
        return false;
    }
    mWatch->addProcessGroup(mServiceManager.pid);
    // Its endpoint appears once it serves; the daemon must not start before that.
    std::string endpoint = mRunDir + "/binder/servicemanager";
    long long deadline = nowMs() + kServiceManagerWaitMs;
    while (access(endpoint.c_str(), F_OK) != 0) {
        pumpOutput(&mServiceManager, false);
        if (reapChild(&mServiceManager)) {
            pumpOutput(&mServiceManager, true);
            *error = "servicemanager " + describeExit(mServiceManager.exitStatus, false) +
                     " before it served";
            return false;
        }
        if (nowMs() > deadline) {
            *error = "servicemanager did not create " + endpoint + " within 5 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The board's /dev/ttyS3. The slave is held open here for the whole run: a pty master
// reads EIO whenever no slave is open, which would look like a dead line to the model.
bool Emulator::openUart(std::string* error) {
    if (!mBoard.hardware.hasSection("zigbee")) return true;
    mUartMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mUartMaster < 0 || grantpt(mUartMaster) != 0 || unlockpt(mUartMaster) != 0) {
        *error = std::string("cannot open a pseudo-terminal for /dev/ttyS3: ") + strerror(errno);
        return false;
    }
    mUartSlavePath = ptsname(mUartMaster);
    mUartSlave = open(mUartSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mUartSlave < 0) {
        *error = mUartSlavePath + ": " + strerror(errno);
        return false;
    }
    // A UART has no line discipline of its own: no echo, no line editing, until the
    // daemon sets the port up.
    termios tio{};
    tcgetattr(mUartSlave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(mUartSlave, TCSANOW, &tio);
    return true;
}

bool Emulator::createModels(std::string* error) {
    DriverContext context{mBoard.hardware, mBoard.dir, mRunDir, mNodes, mUartMaster};
    if (!mOptions.timeRate.empty()) context.timeRate = std::stod(mOptions.timeRate);
    for (const RegisteredDriver& driver : registeredDrivers()) {
        std::string why;
        std::unique_ptr<DriverModel> model = driver.factory(context, &why);
        if (!why.empty()) {
            *error = why;
            return false;
        }
        if (model != nullptr) mModels.emplace_back(driver.name, std::move(model));
    }
    mNodesMount = mRunDir + "/nodes";
    mkdir(mNodesMount.c_str(), 0755);
    mWatch->setNodesMount(mNodesMount);
    return mNodes.mount(mNodesMount, geteuid() == 0, error);
}

bool Emulator::startDaemon(std::string* error) {
    SandboxLayout layout;
    layout.boardRoot = mBoard.root;
    layout.runDir = mRunDir;
    layout.buildDir = mOptions.buildDir;
    layout.nodesMount = mNodesMount;
    layout.nodeBindPoints = mNodes.bindPoints();
    layout.uartSlave = mUartSlavePath;
    // A sanitizer build's settings reach the daemon through the cleared environment.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(name);
        if (value != nullptr) layout.env.emplace_back(name, value);
    }
    // The board's allocator hands the pages of freed memory back to the system after a
    // while. glibc keeps them wherever a live chunk pins a page: in the arena of each pool
    // thread (whose top malloc_trim never touches) and behind each thread's cache of freed
    // chunks. After 64 000 callbacks come and go the daemon held 4 MB more than before,
    // with 65 kB more in use. One arena and no thread cache, with the pool's trim when
    // idle, give it back. GLIBC_TUNABLES in qvhwemu's environment replaces this setting.
    const char* tunables = getenv("GLIBC_TUNABLES");
    layout.env.emplace_back("GLIBC_TUNABLES",
                            tunables != nullptr
                                    ? tunables
                                    : "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0");
    // In a sanitizer build, the SIGTERM that stops the board first has the daemon look
    // for leaks (host/platform/liblog/LeakCheckOnStop.cpp); the report comes out in the log.
    layout.env.emplace_back("QVHW_LEAK_CHECK_ON_STOP", "1");
    std::string daemon = mOptions.buildDir + "/bin/qvhwd";
    if (!mOptions.timeRate.empty()) {
        layout.command = {"/usr/bin/faketime", "-f", "+0 x" + mOptions.timeRate, daemon};
        layout.sharedMemory = true;
        // libfaketime is preloaded ahead of an address-sanitized daemon's runtime. The
        // sanitizer's allocator must not read the clock: its first clock_gettime would
        // run libfaketime's set-up, whose dlsym allocates, inside the allocator's lock,
        // and the daemon would hang at its first allocation. Release-to-OS timing is the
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
    } else {
        layout.command = {daemon};
    }
    std::vector<std::string> args;
    if (!sandboxArgs(layout, &args, error)) return false;
    args[0] = "/usr/bin/bwrap";
    if (!spawnChild("qvhwd", args, {}, &mDaemon, error)) return false;
    mWatch->addProcessGroup(mDaemon.pid);
    return true;
}

bool Emulator::bringUp(std::string* error) {
    // [radiokey] is read by the simulated chip library inside the daemon.
    std::set<std::string> sections = {"board", "radiokey"};
    for (const RegisteredDriver& driver : registeredDrivers()) sections.insert(driver.name);
    if (!loadBoard(mOptions.boardDir, sections, &mBoard, error)) return false;
    for (const std::string& warning : mBoard.warnings)
        mView.message("qvhwemu: warning: " + warning);
    for (const char* binary : {"bin/qvhwd", "bin/servicemanager"}) {
        std::string path = mOptions.buildDir + "/" + binary;
        if (access(path.c_str(), X_OK) != 0) {
            *error = path + ": not built (build the tree first: ./qvhw build)";
            return false;
        }
    }
    if (access("/usr/bin/bwrap", X_OK) != 0) {
        *error = "/usr/bin/bwrap missing: install Debian's bubblewrap";
        return false;
    }
    if (!mOptions.timeRate.empty() && access("/usr/bin/faketime", X_OK) != 0) {
        *error = "--time-rate needs /usr/bin/faketime: install Debian's faketime";
        return false;
    }
    // libfuse opens /dev/fuse itself (Debian makes it 0666); a normal user then mounts
    // through Debian's setuid fusermount3.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *error = "/dev/fuse is missing or not usable by this user: the board's driver "
                 "nodes need FUSE (load the fuse module; Debian's fuse3 makes it 0666)";
        return false;
    }
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
        *error = "/usr/bin/fusermount3 missing: a normal user mounts the board's driver "
                 "nodes with it (install Debian's fuse3)";
        return false;
    }
    if (geteuid() != 0) {
        std::ifstream clone("/proc/sys/kernel/unprivileged_userns_clone");
        int allowed = 1;
        if (clone >> allowed && allowed == 0) {
            *error = "this host does not allow unprivileged user namespaces "
                     "(kernel.unprivileged_userns_clone=0), which bubblewrap needs for a "
                     "normal user: run as root, or enable them";
            return false;
        }
        std::ifstream max("/proc/sys/user/max_user_namespaces");
        long count = 1;
        if (max >> count && count == 0) {
            *error = "this host allows no user namespaces (user.max_user_namespaces=0), "
                     "which bubblewrap needs for a normal user: run as root, or raise it";
            return false;
        }
    }
    std::string notice;
    if (!prepareRunDir(mOptions.runDir, &mRunDir, &mTemporary, &mLock, &notice, error)) {
        return false;
    }
    mRunDirReady = true;
    if (!notice.empty()) mView.message("qvhwemu: " + notice);
    mWatch->setRunDir(mRunDir, mTemporary);
    setenv("QVHW_DEVICE", mRunDir.c_str(), 1);
    if (!notice.empty()) __android_log_print(ANDROID_LOG_WARN, kTag, "%s", notice.c_str());
    if (!copyFile(mBoard.dir + "/hardware.conf", mRunDir + "/hardware.conf", error)) return false;
    PropertyStore store(mRunDir);
    if (!store.resetRun(error) || !store.loadBuildProp(mBoard.buildProp, error)) return false;
    if (!startServiceManager(error)) return false;
    if (!openUart(error)) return false;
    if (!createModels(error)) return false;
    if (!mControl.listen(mRunDir + "/emu.sock", error)) return false;
    // Recorded before the daemon runs, so that every record of the daemon's follows it.
    std::string models;
    for (const auto& m : mModels) models += (models.empty() ? "" : ",") + m.first;
    traceRecord("board", "start", mBoard.name + " " + mBoard.dir + " models=" + models);
    if (!startDaemon(error)) return false;
    mStartedMs = nowMs();
    __android_log_print(ANDROID_LOG_INFO, kTag, "board %s up in %s", mBoard.name.c_str(),
                        mRunDir.c_str());
    return true;
}

std::string Emulator::control(const std::vector<std::string>& args) {
    return runBoardControl(mModels, mRunDir, args);
}

std::vector<std::string> Emulator::logTail(size_t count) {
    std::ifstream in(mRunDir + "/log", std::ios::binary);
    // Only the end of a long log is read.
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(size > 16384 ? size - 16384 : 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (size > 16384 && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

// qvhwd's pid as the board's processes see it, the one its own log lines carry: the
// process named qvhwd below the sandbox's bubblewrap, read from the last field of its
// NSpid line (the innermost pid namespace). 0 until it runs.
pid_t Emulator::daemonBoardPid() {
    if (mDaemonBoardPid > 0 || mDaemon.pid <= 0 || mDaemon.ended) return mDaemonBoardPid;
    // Until it is found, /proc is read at most every 200 ms.
    if (nowMs() - mLastPidScanMs < 200) return 0;
    mLastPidScanMs = nowMs();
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
    std::vector<pid_t> below = {mDaemon.pid};
    for (size_t i = 0; i < below.size() && i < 256; ++i) {
        for (pid_t child : children[below[i]]) below.push_back(child);
        if (i == 0) continue;
        const std::string dir = "/proc/" + std::to_string(below[i]);
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != "qvhwd") continue;
        mDaemonHostPid = below[i];
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream ids(line.substr(6));
            for (pid_t id; ids >> id;) mDaemonBoardPid = id;
        }
        break;
    }
    return mDaemonBoardPid;
}

// The group's SIGTERM would also end bubblewrap, and the sandbox's processes with it at
// once: the daemon is told first and alone, so that what it does on SIGTERM (a sanitizer
// build looks for leaks, host/platform/liblog/LeakCheckOnStop.cpp) runs to its end.
void Emulator::stopDaemonFirst(int graceMs) {
    if (mDaemon.pid <= 0 || mDaemon.ended) return;
    mLastPidScanMs = 0;
    if (daemonBoardPid() <= 0 || mDaemonHostPid <= 0) return;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(mDaemonHostPid) + "/comm"), comm);
    if (comm != "qvhwd" || kill(mDaemonHostPid, SIGTERM) != 0) return;
    const long long deadline = nowMs() + graceMs;
    // Woken by the sandbox's end (its pidfd) or by output, which keeps flowing meanwhile:
    // a report longer than the pipe must not stall it. Without a pidfd (a kernel before
    // 5.3) the deadline ends it at the latest.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, mDaemon.pid, 0));
    for (long long left; !reapChild(&mDaemon) && (left = deadline - nowMs()) > 0;) {
        pollfd fds[2] = {{ended, POLLIN, 0}, {mDaemon.outFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        pumpOutput(&mDaemon, false);
    }
    if (ended >= 0) close(ended);
}

void Emulator::drawPanel() {
    long long up = (nowMs() - mStartedMs) / 1000;
    char uptime[32];
    snprintf(uptime, sizeof uptime, "%lld:%02lld", up / 60, up % 60);
    std::string status = "board " + mBoard.name + " | up " + uptime + " | qvhwd pid " +
                         (daemonBoardPid() > 0 ? std::to_string(daemonBoardPid()) : "-") + " | " +
                         mRunDir + " | qvhwctl --device " + mRunDir + " list";
    std::vector<LiveView::Progress> progress;
    std::vector<std::string> views;
    for (const auto& m : mModels) {
        std::string p = m.second->progress();
        if (!p.empty()) progress.push_back({m.first + ": " + p, m.second->progressClock()});
        if (!mView.isTty()) continue;
        std::string v = m.second->liveView();
        if (!v.empty()) views.push_back(v);
    }
    mView.panel(status, progress, views, logTail(6));
}

bool Emulator::serve() {
    long long lastDraw = 0;
    for (;;) {
        std::vector<pollfd> fds = {{mWatch->notifyFd(), POLLIN, 0},
                                   {mControl.fd(), POLLIN, 0},
                                   {mPanel ? mPanel->wakeFd() : -1, POLLIN, 0}};
        for (Child* child : {&mDaemon, &mServiceManager}) {
            if (child->outFd >= 0) fds.push_back({child->outFd, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 200);
        if (fds[0].revents & POLLIN) {
            int signo = 0;
            ssize_t ignored = read(mWatch->notifyFd(), &signo, sizeof signo);
            (void)ignored;
            mView.message(std::string("qvhwemu: ") + strsignal(signo) + ", stopping the board");
            return true;
        }
        if (fds[1].revents & POLLIN) {
            mControl.serveOne([this](const std::vector<std::string>& a) { return control(a); });
        }
        if (fds[2].revents & POLLIN) {
            mPanel->serveControls([this](const std::vector<std::string>& a) { return control(a); });
        }
        pumpOutput(&mDaemon, false);
        pumpOutput(&mServiceManager, false);
        for (Child* child : {&mDaemon, &mServiceManager}) {
            if (!reapChild(child)) continue;
            pumpOutput(child, true);
            std::string how =
                    child->name + " " + describeExit(child->exitStatus, child == &mDaemon);
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", how.c_str());
            std::string report = "qvhwemu: " + how + "; last log lines:";
            for (const std::string& line : logTail(10)) report += "\n  " + line;
            mView.finish();
            mView.message(report);
            traceRecord("board", "process-ended", how);
            return false;
        }
        if (nowMs() - lastDraw >= 200) {
            drawPanel();
            publishPanel();
            lastDraw = nowMs();
        }
    }
}

int Emulator::run(int signalFd) {
    mWatch = std::make_unique<StopWatch>(signalFd, kTeardownGraceMs);
    std::string error;
    if (!bringUp(&error)) {
        mView.message("qvhwemu: " + error);
        if (mRunDirReady) __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", error.c_str());
        teardown("failed to start");
        return 1;
    }
    mView.message("qvhwemu: board " + mBoard.name + " is up in " + mRunDir +
                  "\nqvhwemu: reach it from another terminal: qvhwctl --device " + mRunDir +
                  " list\nqvhwemu: stop it with Ctrl-C");
    if (!mOptions.panel.empty() && !startPanel(&error)) {
        mView.message("qvhwemu: " + error);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", error.c_str());
        teardown("failed to start");
        return 1;
    }
    bool stopped = serve();
    teardown(stopped ? "stopped" : "a board process ended");
    return stopped ? 0 : 1;
}

// Stops in the reverse order of bring-up: nothing of the board may survive on the host
// but the run dir (and a temporary run dir goes too).
void Emulator::teardown(const std::string& why) {
    if (mTornDown) return;
    mTornDown = true;
    if (mWatch) mWatch->arm();
    mView.finish();
    mPanel.reset();  // its workers wait on the main thread and read the run dir
    stopDaemonFirst(kStopGraceMs);
    stopChild(&mDaemon, kStopGraceMs);
    pumpOutput(&mDaemon, true);
    stopChild(&mServiceManager, kStopGraceMs);
    pumpOutput(&mServiceManager, true);
    mControl.close();
    // No node callback may run into a destroyed model: the file system goes first.
    mNodes.unmount();
    if (!mNodesMount.empty()) rmdir(mNodesMount.c_str());
    mModels.clear();
    if (mUartSlave >= 0) close(mUartSlave);
    if (mUartMaster >= 0) close(mUartMaster);
    mUartSlave = mUartMaster = -1;
    if (mRunDirReady) {
        traceRecord("board", "stop", why);
        __android_log_print(ANDROID_LOG_INFO, kTag, "board stopped: %s", why.c_str());
        if (mTemporary) clearRunDir(mRunDir, true);
    }
    mLock.release();
    if (mWatch) mWatch->done();
}

}  // namespace emu
}  // namespace qvhw
