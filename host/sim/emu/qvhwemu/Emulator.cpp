// One board instance: run dir, properties, servicemanager, UART, driver models, the
// sandboxed daemon; the main loop; and a teardown that leaves nothing on the host.
#include "Emulator.h"

#include <android/log.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <qvhw/LogFormat.h>
#include <qvhw/LogRelay.h>
#include <qvhw/PropertyStore.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "BoardUsers.h"
#include "ModelView.h"
#include "ParseNumber.h"
#include "Sandbox.h"
#include "Trace.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kTag = "qvhwemu";
// How long an orderly stop may take before the StopWatch kills what is left.
constexpr int kTeardownGraceMs = 10000;
// The first folder above `dir` that other users cannot pass (o+x), or "".
std::string closedAncestor(const std::string& dir) {
    for (fs::path p = fs::path(dir).parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return p.string();
        if (p == p.root_path()) break;
    }
    return "";
}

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
    // As the process's own line where the kernel lets qvhwemu say so, as its own else.
    relayLogLine(pid, ANDROID_LOG_INFO, tag.c_str(), text.c_str());
}

// A board process's stdout and stderr become log lines under the process's name (the
// serial port set-up prints its failures to standard output).
void Emulator::pumpOutput(Child* child, bool drain) {
    if (child->outFd < 0) return;
    // A sandboxed service's lines are sent as its own (the log daemon shows the pid it
    // has on the board), once it is found below bubblewrap.
    ServiceProcess* process = processOf(child);
    const pid_t board = process != nullptr ? boardPid(process) : 0;
    const pid_t pid = board > 0 && process->hostPid > 0 ? process->hostPid : child->pid;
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

// The instance folder as the board's users meet it: the board's root owns it; system (the
// daemon, the service manager) writes what the platform's own daemons would write for
// them (properties, the log, the trace, the radio key socket); nothing in it is open to
// users outside the board but the binder endpoint, which the services judge callers at,
// and a property's value to whoever names it.
// DIR/data/local/tmp is the shell user's, as on the board.
bool Emulator::giveBoardOwners(std::string* error) {
    const std::string closed = closedAncestor(mRunDir);
    if (!closed.empty()) {
        *error = closed + " is closed to other users (no o+x), so the board's users cannot reach " +
                 mRunDir +
                 ": give the board a --run-dir they can reach (the default is under /tmp)";
        return false;
    }
    // The sandboxes' /etc/passwd and /etc/group, so that the board's tools (id, ls -l)
    // name the board's users rather than the host's.
    const std::string etc = mRunDir + "/etc";
    mkdir(etc.c_str(), 0700);
    for (const auto& [name, text] :
         {std::pair{"passwd", boardPasswd()}, {"group", boardGroups()}}) {
        std::ofstream out(etc + "/" + name, std::ios::trunc);
        if (!(out << text) || !out.flush()) {
            *error = etc + "/" + name + ": cannot write it";
            return false;
        }
    }
    const gid_t system = kSystemId;
    std::vector<BoardPath> paths = {
            {mRunDir, BoardPath::kExisting, 0, system, 0771},
            {mRunDir + "/log", BoardPath::kFile, 0, system, 0660},
            {mRunDir + "/trace", BoardPath::kFile, 0, system, 0660},
            {mRunDir + "/hardware.conf", BoardPath::kExisting, 0, system, 0640},
            // Every board process reads properties, as on the board, so a value is read by
            // its name; only root and system list or set them.
            {mRunDir + "/properties", BoardPath::kDir, 0, system, 0771},
            {mRunDir + "/persist", BoardPath::kDir, 0, system, 0771},
            {mRunDir + "/data", BoardPath::kDir, 0, 0, 0771},
            {mRunDir + "/data/local", BoardPath::kDir, 0, 0, 0751},
            {mRunDir + "/data/local/tmp", BoardPath::kDir, kShellId, kShellId, 0771},
            // adbd reads the key it trusts as root, before it drops to the shell user.
            {mRunDir + "/data/misc", BoardPath::kDir, 0, 0, 0771},
            {mRunDir + "/data/misc/adb", BoardPath::kDir, 0, 0, 0700},
            {mRunDir + "/data/misc/adb/adb_keys", BoardPath::kExisting, 0, 0, 0600},
    };
    // Read by the service manager (system); written by none of the board's users.
    if (access((mRunDir + "/service_policy").c_str(), F_OK) == 0) {
        paths.push_back({mRunDir + "/service_policy", BoardPath::kExisting, 0, system, 0640});
    }
    return mUserNs.own(paths, error);
}

bool Emulator::createModels(std::string* error) {
    DriverContext context{mBoard.hardware, mBoard.dir, mRunDir, mNodes};
    if (!mOptions.timeRate.empty()) context.timeRate = std::stod(mOptions.timeRate);
    context.devices = &mDevices;
    // The member of the same name hides the registry's function.
    if (!emu::createModels(context, &mModels, error)) return false;
    // The host devices the models bring (the coprocessor's UART), owned as the board's
    // rules give them.
    std::vector<BoardPath> devices;
    for (const BoardDevice& device : mDevices) {
        devices.push_back(
                {device.hostPath, BoardPath::kExisting, device.uid, device.gid, device.mode});
    }
    if (!devices.empty() && !mUserNs.own(devices, error)) return false;
    mNodesMount = mRunDir + "/nodes";
    mkdir(mNodesMount.c_str(), 0700);
    mWatch->setNodesMount(mNodesMount);
    // The board's users are not the user who mounts: the kernel lets them in with
    // allow_other and judges each open by the node's owner, group and mode.
    return mNodes.mount(mNodesMount, true, error);
}

bool Emulator::bringUp(std::string* error) {
    std::set<std::string> sections = {"board"};
    for (const RegisteredDriver& driver : registeredDrivers()) sections.insert(driver.name);
    if (!loadBoard(mOptions.boardDir, sections, &mBoard, error)) return false;
    for (const std::string& warning : mBoard.warnings)
        mView.message("qvhwemu: warning: " + warning);
    // A .rc line this init does not run stops the board here, before anything starts.
    if (!loadInit(error)) return false;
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
    if (geteuid() != 0) {
        std::ifstream conf("/etc/fuse.conf");
        bool allowed = false;
        for (std::string line; std::getline(conf, line);) allowed |= line == "user_allow_other";
        if (!allowed) {
            *error = "/etc/fuse.conf does not say user_allow_other: the board's users (system, "
                     "shell) open driver nodes that this user mounts, which a normal user's "
                     "FUSE mount allows only with it (add the line as root)";
            return false;
        }
    }
    if (!mUserNs.create(error)) return false;
    const BoardIdMap ids = mUserNs.ids();
    mNodes.setHostIds([ids](uid_t id) { return ids.hostUid(id); },
                      [ids](gid_t id) { return ids.hostGid(id); });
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
    // Who may register which name, read by the service manager from the run dir.
    const std::string policy = mBoard.dir + "/service_policy";
    if (access(policy.c_str(), F_OK) == 0 &&
        !copyFile(policy, mRunDir + "/service_policy", error)) {
        return false;
    }
    PropertyStore store(mRunDir);
    if (!store.resetRun(error) || !store.loadBuildProp(mBoard.buildProp, error)) return false;
    // ctl.start, ctl.stop and ctl.restart, written to the store by any board process.
    const std::string properties = mRunDir + "/properties";
    mkdir(properties.c_str(), 0755);
    mPropertyWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mPropertyWatch < 0 ||
        inotify_add_watch(mPropertyWatch, properties.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        *error = properties + ": cannot watch it for init's control properties: " + strerror(errno);
        return false;
    }
    if (!openAdbPort(error)) return false;
    if (!giveBoardOwners(error)) return false;
    if (!createModels(error)) return false;
    if (!mControl.listen(mRunDir + "/emu.sock", error)) return false;
    mControl.setUserNs(mUserNs.fd(), mUserNs.ids().uidMap(), mUserNs.ids().gidMap());
    // Recorded before the services run, so that every record of the daemon's follows it.
    std::string models;
    for (const auto& m : mModels) models += (models.empty() ? "" : ",") + m.first;
    traceRecord("board", "start", mBoard.name + " " + mBoard.dir + " models=" + models);
    if (!bootServices(error)) return false;
    __android_log_print(ANDROID_LOG_INFO, kTag, "board %s up in %s", mBoard.name.c_str(),
                        mRunDir.c_str());
    return true;
}

// Every class's services, as the board's init starts them at boot; a service that cannot
// be started then is a board that does not start.
bool Emulator::bootServices(std::string* error) {
    mBootError.clear();
    mBooting = true;
    mInit->boot(nowMs());
    mBooting = false;
    if (!mBootError.empty()) {
        *error = mBootError;
        return false;
    }
    mBoot = std::make_unique<BootWatch>(mRunDir);
    mStartedMs = nowMs();
    return true;
}

std::string Emulator::control(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "boot") return bootStatus();
    if (!args.empty() && args[0] == "init") return initControl(args);
    if (!args.empty() && args[0] == "reboot") return askReboot(args);
    return runBoardControl(mModels, args);
}

std::string Emulator::bootStatus() {
    if (mBoot != nullptr && mBoot->booted()) return "booted\n";
    for (const auto& [name, model] : mModels) {
        const std::shared_ptr<const ModelState> state = model->snapshot();
        const std::string step = progressLine(name, *state);
        if (!step.empty()) return "booting: " + step + progressClock(name, *state, true) + "\n";
    }
    return "booting: qvhwd is starting (its services do not answer yet)\n";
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

void Emulator::drawPanel() {
    long long up = (nowMs() - mStartedMs) / 1000;
    char uptime[32];
    snprintf(uptime, sizeof uptime, "%lld:%02lld", up / 60, up % 60);
    auto daemon = mProcesses.find("qvhwd");
    const pid_t daemonPid = daemon != mProcesses.end() ? boardPid(&daemon->second) : 0;
    std::string status = "board " + mBoard.name + " | up " + uptime + " | qvhwd pid " +
                         (daemonPid > 0 ? std::to_string(daemonPid) : "-") + " | " + mRunDir +
                         " | qvhwctl --device " + mRunDir + " list";
    std::vector<LiveView::Progress> progress;
    std::vector<std::string> views;
    for (const auto& [name, model] : mModels) {
        const std::shared_ptr<const ModelState> state = model->snapshot();
        // How a start-up step ended is said once.
        const std::string ended =
                mSaidEnded.count(name) != 0 ? std::string() : progressEnded(name, *state);
        if (!ended.empty()) {
            mSaidEnded.insert(name);
            mView.message("qvhwemu: " + ended);
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s", ended.c_str());
        }
        std::string p = progressLine(name, *state);
        if (!p.empty()) progress.push_back({p, progressClock(name, *state, mView.isTty())});
        if (!mView.isTty()) continue;
        std::string v = terminalView(name, *state);
        if (!v.empty()) views.push_back(v);
    }
    mView.panel(status, progress, views, logTail(6));
}

bool Emulator::serve() {
    long long lastDraw = 0;
    for (;;) {
        std::vector<pollfd> fds = {{mWatch->notifyFd(), POLLIN, 0},
                                   {mControl.fd(), POLLIN, 0},
                                   {mPanel ? mPanel->wakeFd() : -1, POLLIN, 0},
                                   {mPropertyWatch, POLLIN, 0}};
        for (auto& [name, p] : mProcesses) {
            if (p.child.outFd >= 0) fds.push_back({p.child.outFd, POLLIN, 0});
        }
        // Woken for a restart that falls due, at the latest for the next redraw.
        int timeoutMs = 200;
        const long long due = mInit->nextDueMs();
        if (due >= 0) timeoutMs = static_cast<int>(std::clamp(due - nowMs(), 0LL, 200LL));
        poll(fds.data(), fds.size(), timeoutMs);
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
        if (fds[3].revents & POLLIN) serveControlProperties();
        if (mRebootAsked) {
            mRebootAsked = false;
            std::string error;
            if (!rebootInPlace(&error)) {
                mView.message("qvhwemu: the reboot failed: " + error);
                __android_log_print(ANDROID_LOG_ERROR, kTag, "reboot: %s", error.c_str());
                return false;
            }
            mView.message("qvhwemu: the board rebooted; its services start again");
        }
        for (auto& [name, p] : mProcesses) pumpOutput(&p.child, false);
        reapServices();
        if (mRebootWhy.empty()) mInit->tick(nowMs());
        if (!mRebootWhy.empty()) {
            std::string report = "qvhwemu: " + mRebootWhy +
                                 ": the board rebooted into its bootloader, where it stays "
                                 "(as a board does); last log lines:";
            for (const std::string& line : logTail(10)) report += "\n  " + line;
            mView.finish();
            mView.message(report);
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
                  " list\nqvhwemu: adb: adb connect " + mAdbAddress +
                  (mAdbNotice.empty() ? "" : "\nqvhwemu: " + mAdbNotice) +
                  "\nqvhwemu: stop it with Ctrl-C");
    if (!mOptions.panel.empty() && !startPanel(&error)) {
        mView.message("qvhwemu: " + error);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", error.c_str());
        teardown("failed to start");
        return 1;
    }
    listBoard();
    bool stopped = serve();
    teardown(stopped ? "stopped" : "rebooted into the bootloader");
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
    stopServices();
    // Its ping ended with the daemon. (Were it asking a service manager that went away,
    // the client library would wait for another: it asks only one that answered.)
    mBoot.reset();
    mControl.close();
    // No node callback may run into a destroyed model: the file system goes first.
    mNodes.unmount();
    if (!mNodesMount.empty()) rmdir(mNodesMount.c_str());
    mModels.clear();  // with them the devices they brought (the UART)
    // adbd has stopped with the services: no client is taken any more.
    if (mAdbFd >= 0) close(mAdbFd);
    mAdbFd = -1;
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
