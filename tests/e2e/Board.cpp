// End-to-end test support: fixture boards, processes, qvhwctl, trace and log readers.
#include "Board.h"

#include "BoardEntry.h"
#include "BoardUsers.h"
#include "WaitUntil.h"

#include <qvhw/UnixAddress.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace qvhw {
namespace e2e {
namespace {

// Maps a wait status to one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The carriage return is in the set so that lines of a CRLF file compare equal to plain ones. A
// text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// build.prop: the fixture's lines replace base lines of the same key, in place.
std::string mergeProps(const std::string& base, const std::vector<std::string>& props) {
    std::vector<std::string> out = lines(base);
    for (const std::string& prop : props) {
        // Without a '=' find gives npos, and the whole text becomes the key.
        std::string key = trim(prop.substr(0, prop.find('=')));
        bool replaced = false;
        for (std::string& line : out) {
            std::string t = trim(line);
            if (t.empty() || t[0] == '#' || t.find('=') == std::string::npos) continue;
            if (trim(t.substr(0, t.find('='))) == key) {
                // The loop goes on after a match, so duplicates of a key in the base all get the
                // new line. Lines appended for earlier props are searched too, so of two props
                // with one key the later wins.
                line = prop;
                replaced = true;
            }
        }
        if (!replaced) out.push_back(prop);
    }
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    return text;
}

// hardware.conf as (section name, its text lines); the first entry holds what comes
// before any section.
using Sections = std::vector<std::pair<std::string, std::string>>;
// Each section's text includes its own header line, so joining the texts in order gives the file
// back. Lines before the first header collect under the empty name.
Sections splitSections(const std::string& text) {
    Sections sections{{"", ""}};
    for (const std::string& line : lines(text)) {
        std::string t = trim(line);
        // The size test keeps a lone "[" from passing as a header, where size minus 2 would wrap
        // around.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            sections.emplace_back(trim(t.substr(1, t.size() - 2)), line + "\n");
        } else {
            sections.back().second += line + "\n";
        }
    }
    return sections;
}

// Works on whole sections: an override replaces the base section's full text and keeps its place,
// without merging single keys. Removal comes first, so a section that is both removed and
// overridden ends up at the end with the override's text.
std::string mergeHardware(const std::string& base, const std::string& overrides,
                          const std::vector<std::string>& removed) {
    Sections merged = splitSections(base);
    for (const std::string& name : removed) {
        // Starts after the first entry, which is the text before any section and not a section
        // itself.
        for (auto it = merged.begin() + 1; it != merged.end(); ++it) {
            if (it->first == name) {
                merged.erase(it);
                // erase invalidates the iterator, so the loop must end here; one section goes for
                // each name given.
                break;
            }
        }
    }
    Sections extra = splitSections(overrides);
    for (size_t i = 1; i < extra.size(); ++i) {
        const auto& [name, text] = extra[i];
        bool found = false;
        for (auto it = merged.begin() + 1; it != merged.end() && !found; ++it) {
            if (it->first == name) {
                it->second = text;
                found = true;
            }
        }
        if (!found) merged.emplace_back(name, text);
    }
    std::string out;
    for (const auto& section : merged) out += section.second;
    return out;
}

}  // namespace

std::string binDir() {
    return QVHW_E2E_BIN_DIR;
}
std::string sourceDir() {
    return QVHW_E2E_SOURCE_DIR;
}

// A file that cannot be opened gives an empty string, which callers use as "nothing there yet".
// Reading to the end of the stream instead of asking for a size matters for /proc files, which
// report size 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at newlines and drops them. A final newline adds no empty last line, and an empty text
// gives an empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/qvhw-e2e-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which is why it is an array and not a pointer to a
    // literal.
    if (mkdtemp(tmpl) == nullptr) abort();
    mPath = tmpl;
    // Other uids (qvhwctl as a normal user) must reach the run dir below.
    chmod(mPath.c_str(), 0755);
}

TempDir::~TempDir() {
    // A board killed in a test leaves its node file system mounted: detach it first,
    // or the removal stops at it.
    for (const std::string& line : mountsUnder(mPath)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        umount2(target.c_str(), MNT_DETACH);
    }
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
}

// Builds the board folder in layers: the base board's copy, then removals, then the recipe's
// files, then the two configuration files. A path that is both removed and listed in files
// therefore exists afterwards.
std::string makeBoard(const BoardRecipe& recipe, const std::string& folder) {
    fs::create_directories(folder + "/root");
    std::string baseProps, baseHardware;
    if (!recipe.base.empty()) {
        std::string base = sourceDir() + "/boards/" + recipe.base;
        // This also copies the base's build.prop and hardware.conf; both are written again below
        // from the merged or raw text.
        fs::copy(base, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        baseProps = readFile(base + "/build.prop");
        baseHardware = readFile(base + "/hardware.conf");
    } else {
        baseHardware = "[board]\nname = fixture\n";
    }
    for (const std::string& path : recipe.removed) fs::remove_all(folder + "/root/" + path);
    for (const auto& [path, text] : recipe.files) writeFile(folder + "/root/" + path, text);
    writeFile(folder + "/build.prop",
              recipe.useRawBuildProp ? recipe.rawBuildProp : mergeProps(baseProps, recipe.props));
    writeFile(folder + "/hardware.conf",
              recipe.useRawHardware
                      ? recipe.rawHardware
                      : mergeHardware(baseHardware, recipe.hardware, recipe.removedSections));
    return folder;
}

namespace {

// This process's environment with `overrides` set and `removed` left out.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides,
                                         const std::string& removed = "") {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // Overridden keys are left out here and added below, so each override appears once. A key
        // given as removed still gets in when overrides sets it, which lets spawnWith pass its own
        // QVHW_DEVICE.
        if (key != removed && overrides.count(key) == 0) out.push_back(entry);
    }
    for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
    return out;
}

// Starts args[0] (a path, or a name on PATH) with standard input from /dev/null.
// Tests call this from several threads at once, so the child of fork() only makes system
// calls until it execs: another thread may have held the allocator's lock at the fork, and
// a malloc in the child would then wait for ever. Everything it needs is built first.
// `inherit` (a close-on-exec descriptor, or -1) is kept open across the exec.
pid_t forkExec(std::vector<std::string> args, std::vector<std::string> env, int outFd, int errFd,
               bool dieWithParent, int inherit = -1) {
    std::vector<char*> cargs, cenv;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    static const char kExecFailed[] = "cannot run the program\n";
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (dieWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
        }
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (inherit >= 0) fcntl(inherit, F_SETFD, 0);
        execvpe(cargs[0], cargs.data(), cenv.data());
        ssize_t ignored = write(2, kExecFailed, sizeof kExecFailed - 1);
        (void)ignored;
        _exit(127);
    }
    return pid;
}

}  // namespace

namespace {

// The PATH of a board process (the sandbox's), from its environment.
std::string readBoardPath(pid_t pid) {
    const std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < environ.size();) {
        size_t end = environ.find('\0', at);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(at, 5, "PATH=") == 0) return environ.substr(at + 5, end - at - 5);
        at = end + 1;
    }
    return "/system/bin";
}

// Every Board of this process, so that run() finds the board to enter.
std::mutex gBoardsLock;
std::set<const Board*> gBoards;

// The board a program run as a board user belongs to: QVHW_DEVICE in its environment,
// else a "--device DIR" among its arguments, else this process's only board.
std::string boardOf(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
    auto device = env.find("QVHW_DEVICE");
    if (device != env.end()) return device->second;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--device") return argv[i + 1];
    }
    std::lock_guard<std::mutex> lock(gBoardsLock);
    return gBoards.size() == 1 ? (*gBoards.begin())->runDir() : "";
}

}  // namespace

Result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           int timeoutMs, int uid, int gid) {
    Result result;
    char outName[] = "/tmp/qvhw-e2e-out-XXXXXX";
    char errName[] = "/tmp/qvhw-e2e-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    qvhw::BoardEntry entry;
    if (uid >= 0) {
        std::string why;
        const std::string device = boardOf(argv, env);
        if (device.empty() || !qvhw::requestBoardEntry(device, &entry, &why)) {
            close(outFd);
            close(errFd);
            unlink(outName);
            unlink(errName);
            result.err = "cannot enter the board" + (device.empty() ? "" : " in " + device) + ": " +
                         (device.empty() ? "no board to enter" : why) + "\n";
            return result;
        }
    }
    // The program enters the board through util-linux (a single-threaded exec, as setns
    // needs, whatever threads a sanitizer keeps in this process), then takes the user's
    // ids and, for the shell user, the groups its sessions have on the board.
    std::vector<std::string> args;
    if (uid >= 0) {
        std::string groups;
        if (uid == int(qvhw::kShellId)) {
            for (gid_t g : qvhw::kShellGroups)
                groups += (groups.empty() ? "" : ",") + std::to_string(g);
        }
        args = {"/usr/bin/nsenter",
                "--user=/proc/self/fd/" + std::to_string(entry.userNs),
                "--",
                "/usr/bin/setpriv",
                "--reuid=" + std::to_string(uid),
                "--regid=" + std::to_string(gid >= 0 ? gid : uid),
                groups.empty() ? "--clear-groups" : "--groups=" + groups,
                "--"};
    }
    args.insert(args.end(), argv.begin(), argv.end());
    pid_t pid = forkExec(args, environmentWith(env), outFd, errFd, false, entry.userNs);
    if (entry.userNs >= 0) close(entry.userNs);
    close(outFd);
    close(errFd);
    int status = 0;
    if (!qvhwtest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                             std::chrono::milliseconds(timeoutMs))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.err = "(killed after " + std::to_string(timeoutMs) + " ms)\n";
    }
    result.exitCode = exitCodeOf(status);
    result.out = readFile(outName);
    result.err = readFile(errName) + result.err;
    unlink(outName);
    unlink(errName);
    return result;
}

Result Board::inBoard(const std::string& command, int uid, int gid) {
    // The daemon's sandbox is the board's file system as its processes see it: the
    // board's user namespace (as its root) and the sandbox's mounts and pids are entered
    // from it, then the user's ids are taken, as the board's shell takes them.
    const std::vector<pid_t> daemon = boardProcesses(mRunDir, "qvhwd");
    if (daemon.empty()) return Result{-1, "", "no qvhwd runs on the board to enter\n"};
    std::string groups;
    if (uid == int(qvhw::kShellId)) {
        for (gid_t g : qvhw::kShellGroups)
            groups += (groups.empty() ? "" : ",") + std::to_string(g);
    }
    std::vector<std::string> args = {"/usr/bin/nsenter",
                                     "--target=" + std::to_string(daemon.front()),
                                     "--user",
                                     "--mount",
                                     "--pid",
                                     "--root",
                                     "--wd",
                                     "--",
                                     "/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid >= 0 ? gid : uid),
                                     groups.empty() ? "--clear-groups" : "--groups=" + groups,
                                     "--",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=" + readBoardPath(daemon.front()),
                                     "QVHW_DEVICE=" + mRunDir,
                                     "HOME=/"};
    // The sanitizer builds' settings, as qvhwemu hands them to the board's processes.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(name);
        if (value != nullptr) args.push_back(std::string(name) + "=" + value);
    }
    args.insert(args.end(), {"/system/bin/sh", "-c", command});
    return run(args);
}

// Finds a board's processes by scanning /proc: one belongs to runDir if its environment has
// QVHW_DEVICE set to exactly that folder, or if its command line mentions it. A process that ends
// during the scan reads as empty and does not match.
std::vector<pid_t> boardProcesses(const std::string& runDir, const std::string& name) {
    std::vector<pid_t> pids;
    // An empty run dir would be found in each command line and match unrelated processes.
    if (runDir.empty()) return pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string pidText = entry.path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(pidText);
        if (pid == getpid()) continue;
        std::string environ = readFile(entry.path().string() + "/environ");
        std::string cmdline = readFile(entry.path().string() + "/cmdline");
        std::string wanted = std::string("QVHW_DEVICE=") + runDir;
        bool ours = false;
        // Entries in environ are separated by zero bytes. Comparing whole entries keeps /tmp/a/run
        // from matching /tmp/a/run2.
        for (size_t at = 0; at < environ.size();) {
            size_t end = environ.find('\0', at);
            if (end == std::string::npos) end = environ.size();
            ours |= environ.compare(at, end - at, wanted) == 0;
            at = end + 1;
        }
        // Needed for qvhwemu itself, which spawn starts without QVHW_DEVICE but with the run dir
        // as an argument.
        ours |= cmdline.find(runDir) != std::string::npos;
        if (!ours) continue;
        if (!name.empty()) {
            // The kernel cuts comm to 15 characters, so a longer name given here cannot match.
            std::string comm = readFile(entry.path().string() + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm != name) continue;
        }
        pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> mountsUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile("/proc/mounts"))) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        // The added slash keeps /tmp/ab from counting as a folder under /tmp/a.
        if (target == dir || target.rfind(dir + "/", 0) == 0) out.push_back(line);
    }
    return out;
}

std::string TraceRecord::text() const {
    std::string t = device + " " + event;
    if (!details.empty()) t += " " + details;
    return t;
}

Board::Board(const BoardRecipe& recipe) {
    mBoardDir = makeBoard(recipe, mTemp.path() + "/board");
    mOwnRunDir = recipe.ownRunDir;
    mWaitForBoot = recipe.waitForBoot;
    mRunDir = mOwnRunDir ? "" : mTemp.path() + "/run";
    mOutputPath = mTemp.path() + "/qvhwemu.out";
    std::lock_guard<std::mutex> lock(gBoardsLock);
    gBoards.insert(this);
}

Board::~Board() {
    {
        std::lock_guard<std::mutex> lock(gBoardsLock);
        gBoards.erase(this);
    }
    // Longer than qvhwemu's own 10 s rescue of a hung teardown, which cleans up more
    // than a SIGKILL here can.
    if (mPid > 0 && stop(15000) == -1) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

void Board::spawn(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args = {binDir() + "/qvhwemu"};
    if (!mOwnRunDir) args.insert(args.end(), {"--run-dir", mRunDir});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back(mBoardDir);
    // O_TRUNC drops the output of an earlier run of the same Board.
    int outFd = open(mOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // A test that dies must not leave its board running.
    mPid = forkExec(args, environmentWith({}, "QVHW_DEVICE"), outFd, outFd, true);
    close(outFd);
    mExitCode = -1;
}

// Starts argv as given, without adding the board folder or a run dir. The caller names the run dir
// the program will use, because the log and trace readers look there.
void Board::spawnWith(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& runDir) {
    mRunDir = runDir;
    int outFd = open(mOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    mPid = forkExec(argv, environmentWith(env, "QVHW_DEVICE"), outFd, outFd, true);
    close(outFd);
    mExitCode = -1;
}

bool Board::running() {
    if (mPid <= 0) return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mExitCode = exitCodeOf(status);
        mPid = -1;
        checkSanitizerReports();
        return false;
    }
    return true;
}

// A sanitizer build's board processes look for leaks when the board stops them
// (host/platform/liblog/LeakCheckOnStop.cpp), and report a race or a memory error when
// they meet it; a report comes out in the log, as the lines the board makes of a
// process's stderr, or in qvhwemu's own output. Whatever the test checked, a report
// fails it.
void Board::checkSanitizerReports() const {
    if (mRunDir.empty()) return;
    static const char* const kStarts[] = {
            "ERROR: LeakSanitizer:", "ERROR: AddressSanitizer:", "WARNING: ThreadSanitizer:"};
    std::string report;
    bool inReport = false;
    std::vector<std::string> all = log();
    for (const std::string& line : lines(output())) all.push_back(line);
    for (const std::string& line : all) {
        if (line.find("leak check on stop failed") != std::string::npos) report += line + "\n";
        for (const char* start : kStarts) {
            if (line.find(start) != std::string::npos) inReport = true;
        }
        if (inReport) report += line + "\n";
        if (line.find("SUMMARY: ") != std::string::npos &&
            line.find("Sanitizer") != std::string::npos) {
            inReport = false;
        }
    }
    if (!report.empty()) ADD_FAILURE() << "a board process's sanitizer reported:\n" << report;
}

testing::AssertionResult Board::start(const std::vector<std::string>& services,
                                      const std::vector<std::string>& extraArgs, int timeoutMs) {
    spawn(extraArgs);
    return waitForServices(services, timeoutMs);
}

testing::AssertionResult Board::waitForServices(const std::vector<std::string>& services,
                                                int timeoutMs) {
    // The board is up once qvhwemu has written its start record.
    std::vector<std::string> waiting = services;
    bool started = false;
    bool ended = false;
    bool booted = false;
    auto up = [&] {
        if (!running()) {
            ended = true;
            return true;
        }
        if (mRunDir.empty()) {
            // qvhwemu announces the temporary run dir it made.
            const std::string marker = " is up in ";
            for (const std::string& line : lines(output())) {
                size_t at = line.find(marker);
                if (at != std::string::npos) mRunDir = line.substr(at + marker.size());
            }
        }
        if (!started && !mRunDir.empty()) started = !trace("board", "start").empty();
        if (!started) return false;
        while (!waiting.empty()) {
            Result r = ctl({"check", waiting.front()});
            if (r.out.find(": found") == std::string::npos) break;
            waiting.erase(waiting.begin());
        }
        if (!waiting.empty()) return false;
        booted = !mWaitForBoot || readFile(mRunDir + "/properties/sys.boot_completed") == "1";
        return booted;
    };
    if (qvhwtest::waitUntil(up, std::chrono::milliseconds(timeoutMs)) && !ended)
        return testing::AssertionSuccess();
    if (ended) {
        return testing::AssertionFailure()
               << "qvhwemu ended early with exit code " << mExitCode << "\n"
               << diagnostics();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "board not up after " << timeoutMs << " ms";
    if (!waiting.empty()) failure << "; service not registered: " << waiting.front();
    if (waiting.empty() && !booted) failure << "; not booted (sys.boot_completed is not 1)";
    return failure << "\n" << diagnostics();
}

Result Board::ctl(const std::vector<std::string>& args, int uid, int gid) {
    std::vector<std::string> argv = {binDir() + "/qvhwctl", "--device", mRunDir};
    // The tool enters the board itself, as a user would.
    if (uid >= 0) {
        argv.insert(argv.end(),
                    {"--as", std::to_string(uid) + ":" + std::to_string(gid >= 0 ? gid : uid)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, 20000);
}

// Gives -1 if the process is still running at the timeout, otherwise its exit code, also when it
// had already ended before the call.
int Board::waitExit(int timeoutMs) {
    if (!qvhwtest::waitUntil([&] { return !running(); }, std::chrono::milliseconds(timeoutMs)))
        return -1;
    return mExitCode;
}

// Sends SIGTERM and waits, without forcing anything: after a timeout the process is still there
// for another attempt or for the destructor.
int Board::stop(int timeoutMs) {
    if (mPid > 0) kill(mPid, SIGTERM);
    return waitExit(timeoutMs);
}

testing::AssertionResult Board::stopCleanly(int timeoutMs) {
    int code = stop(timeoutMs);
    if (code == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "qvhwemu stopped with exit code " << code << "\n"
                                       << diagnostics();
}

std::string Board::output() const {
    return readFile(mOutputPath);
}

namespace {

// The log daemon writes each line to DIR/log as it takes it from its socket, and takes
// every line queued there before it answers a command. So once a command is answered,
// every line that a board process sent before it is in the file.
void waitForLogWrites(const std::string& runDir) {
    const qvhw::UnixAddress address(runDir + "/socket/logd");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // No log daemon (the board stopped, or has not started it yet): the file is all.
    if (address.ok() && connect(fd, address.get(), address.size()) == 0) {
        const char request[] = "getLogSize 0";
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request)) {
            pollfd answer{fd, POLLIN, 0};
            char ignored[64];
            if (poll(&answer, 1, 10000) == 1) (void)recv(fd, ignored, sizeof ignored, 0);
        }
    }
    close(fd);
}

}  // namespace

std::vector<std::string> Board::log(const std::string& contains) const {
    if (!mRunDir.empty()) waitForLogWrites(mRunDir);
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile(mRunDir + "/log"))) {
        if (line.find(contains) != std::string::npos) out.push_back(line);
    }
    return out;
}

// Splits a line at its first three spaces; the details keep theirs. "5 led set red on" has them at
// 1, 5 and 9 and gives time 5, device led, event set and details "red on". Empty filters match
// anything, others must be equal.
std::vector<TraceRecord> Board::trace(const std::string& device, const std::string& event) const {
    std::vector<TraceRecord> out;
    for (const std::string& line : lines(readFile(mRunDir + "/trace"))) {
        TraceRecord r;
        size_t a = line.find(' ');
        // Passes npos on, because npos + 1 would wrap to 0 and search from the start of the line.
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        size_t c = line.find(' ', b + 1);
        r.time = line.substr(0, a);
        r.device = line.substr(a + 1, b - a - 1);
        r.event = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
        if (c != std::string::npos) r.details = line.substr(c + 1);
        if (!device.empty() && r.device != device) continue;
        if (!event.empty() && r.event != event) continue;
        out.push_back(r);
    }
    return out;
}

bool Board::waitForLog(const std::string& text, int timeoutMs) const {
    // The file is read again from its start on each poll, so a line written before the call counts
    // as well.
    return qvhwtest::waitUntil([&] { return !log(text).empty(); },
                               std::chrono::milliseconds(timeoutMs));
}

bool Board::waitForTrace(const std::string& text, int timeoutMs) const {
    return qvhwtest::waitUntil(
            [&] {
                for (const TraceRecord& r : trace()) {
                    if (r.text().find(text) != std::string::npos) return true;
                }
                return false;
            },
            std::chrono::milliseconds(timeoutMs));
}

std::string Board::diagnostics() const {
    auto tail = [](const std::vector<std::string>& all, size_t n) {
        std::string out;
        // The comparison avoids a wrap below zero for short lists. With 50 lines and n = 30 it
        // starts at index 20.
        for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) {
            out += "  " + all[i] + "\n";
        }
        return out;
    };
    return "--- qvhwemu output (last lines):\n" + tail(lines(output()), 30) +
           "--- log (last lines):\n" + tail(log(), 30);
}

namespace {

long statusField(pid_t pid, const char* field) {
    const size_t n = strlen(field);
    for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        // atol skips the blanks after the field name and stops at the unit: "VmRSS:   5120 kB"
        // gives 5120. field must include the colon, or a longer name with the same beginning could
        // match.
        if (line.compare(0, n, field) == 0) return atol(line.c_str() + n);
    }
    // Reached when the process is gone, since its status then reads as empty, or when it has no
    // such field, as with VmRSS of a zombie.
    return -1;
}

}  // namespace

long folderEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = readdir(d)) {
        // The condition adds 1 or 0, which leaves out the two entries for the folder itself and
        // its parent.
        n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    }
    closedir(d);
    return n;
}

long rssKb(pid_t pid) {
    return statusField(pid, "VmRSS:");
}
long threads(pid_t pid) {
    return statusField(pid, "Threads:");
}
// For this process's own pid the count includes the descriptor that opendir holds during the scan.
long descriptors(pid_t pid) {
    return folderEntries("/proc/" + std::to_string(pid) + "/fd");
}

std::string descriptorList(pid_t pid) {
    std::string out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it.
        // Targets longer than 255 bytes are cut.
        char link[256] = {};
        // A descriptor closed since readdir listed it is left out.
        if (readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) < 0) continue;
        out += std::string("  ") + e->d_name + " -> " + link + "\n";
    }
    closedir(d);
    return out;
}

}  // namespace e2e
}  // namespace qvhw
