// Soak scenarios `diskfull` (the instance folder on a small tmpfs that is then filled) and
// `death` (the daemon killed while clients wait; the service manager killed on a bare
// instance).
#include <binder/ProcessState.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Soak.h"
#include "WaitUntil.h"

namespace qvhw {
namespace soak {

using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;
using com::qv::hardwareInfo::IHardwareInfoService;
using com::qv::radiokey::IRadioKeyService;
using com::qv::rgbleds::IRgbLedsService;
using com::qv::shell::IShellService;
using namespace qvhw::e2e;

namespace {

// What a client of the four services got from `rounds` rounds of one call to each (plus
// an effect file that does not exist, which the daemon logs, and the radio key frequency,
// which it stores as a persist property).
struct Answers {
    // The forked client writes this struct in shared memory and the driver reads it, hence the
    // atomic counters. `failed` counts calls whose status was not OK, `wrong` counts calls that
    // returned OK with an unexpected result.
    std::atomic<int> calls{0}, failed{0}, wrong{0};
    std::atomic<int64_t> maxNs{0};
    char problem[240];
};

// Makes seven calls per round, one after the other, and records the outcome in `a`. If a proxy is
// missing it makes no call at all, so `calls` stays 0 while `failed` becomes 1.
void callEveryService(int rounds, Answers* a) {
    auto hw = service<IHardwareInfoService>(kHardwareInfo);
    auto leds = service<IRgbLedsService>(kRgbLeds);
    auto shell = service<IShellService>(kShell);
    auto keys = service<IRadioKeyService>(kRadioKey);
    if (hw == nullptr || leds == nullptr || shell == nullptr || keys == nullptr) {
        snprintf(a->problem, sizeof a->problem, "a service was not found");
        a->failed = 1;
        return;
    }
    // `right` is worked out by the caller before the clock is read here, so the time covers the
    // call and the comparison of its result. A bad status takes precedence over a wrong result, so
    // a call is counted under one of the two at most. Reading `maxNs` and then storing it is
    // enough because one thread makes the calls.
    auto check = [&](const char* what, const Status& s, bool right, int64_t t0) {
        const int64_t ns = nowNs() - t0;
        if (ns > a->maxNs) a->maxNs = ns;
        a->calls++;
        if (!s.isOk() || !right) {
            (s.isOk() ? a->wrong : a->failed)++;
            // Keeps the first problem, since later ones are often consequences of it.
            if (a->problem[0] == '\0') {
                snprintf(a->problem, sizeof a->problem, "%s: %s", what,
                         s.isOk() ? "wrong answer" : String8(s.toString8()).string());
            }
        }
    };
    for (int i = 0; i < rounds; ++i) {
        int64_t t0 = nowNs();
        std::vector<String16> list;
        bool ok = false;
        Status s = hw->getHardwareInfo(&list, &ok);
        check("getHardwareInfo", s, ok && list.size() == 11, t0);
        t0 = nowNs();
        // The colour changes with the round, so reading it back cannot pass on the value left by
        // the round before: round 0 gives 0, round 1 gives 4099, round 199 gives 815701. The mask
        // keeps it within 24 bits and never negative, so the initial -1 in `value` cannot match
        // it.
        const int32_t colour = (i * 4099) & 0xffffff;
        s = leds->setRgbColor(1, colour, &ok);
        check("setRgbColor", s, ok, t0);
        int32_t value = -1;
        t0 = nowNs();
        s = leds->getRgbColor(1, &value);
        check("getRgbColor", s, value == colour, t0);
        t0 = nowNs();
        // Here an OK status with the result 0 is the expected answer; any other result counts as
        // wrong.
        s = leds->loadXmlFile(String16("/vendor/etc/leds/no_such_effect.xml"), &value);
        check("loadXmlFile (a missing file, logged)", s, value == 0, t0);
        std::vector<String16> output;
        t0 = nowNs();
        s = shell->executeCommand(String16("echo full"), &output, &value);
        check("executeCommand", s,
              value == 0 && output.size() == 1 && String8(output[0]) == String8("full\n"), t0);
        t0 = nowNs();
        s = keys->getChipStatus(&value);
        check("getChipStatus", s, value == kChipStatus, t0);
        t0 = nowNs();
        // Alternates between 433 and 434, so consecutive rounds ask for different values. The call
        // returns nothing to compare, so its status alone decides.
        s = keys->setRadiokeyFrequency(433 + i % 2);
        check("setRadiokeyFrequency", s, true, t0);
    }
}

// Runs callEveryService in a forked client and waits for it (at most 120 s).
bool answers(const Board& board, int rounds, Answers* a) {
    // The same memory serves several phases, so it is reset before the fork. The parentheses
    // matter: they value-initialize the struct, which also zeroes `problem`, and an empty
    // `problem` is how the client knows that no problem has been noted yet.
    new (a) Answers();
    const pid_t pid = forkClient(board.runDir(), [&] { callEveryService(rounds, a); });
    int status = 0;
    // WNOHANG keeps the wait from blocking, so a client stuck in a call cannot hold up the driver
    // past the limit.
    const bool ended = qvhwtest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                           std::chrono::seconds(120));
    if (!ended) {
        // The client is killed and reaped before `problem` is written, so the two processes do not
        // write the text at the same time.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        snprintf(a->problem, sizeof a->problem, "the client did not finish within 120 s");
    }
    return ended;
}

// Twenty clean rounds read as "140 calls, 0 failed, 0 wrong, slowest 3 ms". The division drops
// fractions, so 1,999,999 ns shows as 1 ms.
std::string describe(const Answers& a) {
    return std::to_string(a.calls.load()) + " calls, " + std::to_string(a.failed.load()) +
           " failed, " + std::to_string(a.wrong.load()) + " wrong, slowest " +
           std::to_string(a.maxNs.load() / 1000000) + " ms" +
           (a.problem[0] ? std::string("; first: ") + a.problem : std::string());
}

// Lines of a logcat threadtime file that are not one whole record each: a line that does
// not start with a record's head, or holds a second head (a cut record glued to the next).
struct LogCheck {
    // `broken` counts lines, not records: two records glued together on one line add one.
    // `examples` holds shortened copies for the printout.
    size_t lines = 0, broken = 0;
    std::vector<std::string> examples;
};
LogCheck checkLog(const std::string& path) {
    // Matches month-day, time with milliseconds, two numbers, a level letter and a space. It is
    // static because compiling a regex is costly and the pattern does not change.
    static const std::regex head(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEFS] )");
    LogCheck c;
    const std::string text = readFile(path);
    for (const std::string& line : lines(text)) {
        ++c.lines;
        std::smatch m;
        // The search finds the leftmost head, so a position above 0 means that something precedes
        // it, such as the tail of a cut record.
        const bool starts = std::regex_search(line, m, head) && m.position(0) == 0;
        // Looks for a second head after the first one. `starts` has to be tested first, because
        // without a match at the beginning `m.length(0)` does not mark the end of a leading head.
        const bool twice =
                starts && std::regex_search(line.begin() + m.length(0), line.end(), head);
        if (!starts || twice) {
            ++c.broken;
            if (c.examples.size() < 3) c.examples.push_back(line.substr(0, 160));
        }
    }
    // A record cut at the very end can still have a valid head and pass the loop, so the missing
    // newline is checked separately. If the text has no newline at all, `rfind` gives npos, and
    // npos + 1 wraps to 0, which takes the text from its start.
    if (!text.empty() && text.back() != '\n') {
        ++c.broken;
        c.examples.push_back("(the file ends inside a line) " +
                             text.substr(text.rfind('\n') + 1, 160));
    }
    return c;
}

// Counts the blocks open to unprivileged users, so 256 free blocks of 4096 bytes give 1024.
// Answers -1 if the file system cannot be queried.
long freeKb(const std::string& dir) {
    struct statvfs s {};
    if (statvfs(dir.c_str(), &s) != 0) return -1;
    return long(s.f_bavail * s.f_frsize / 1024);
}

// Writes `path` until the file system refuses another byte; answers the bytes written.
long long fill(const std::string& path) {
    // Answers -1 if the file cannot be created, which differs from 0, a file that could be created
    // but not written to.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::vector<char> block(1 << 16, 'x');
    long long written = 0;
    // A refused 64 KiB write does not prove that the disk is full, as a smaller one may still fit.
    // The size is therefore halved after each refusal, from 65536 down to 1, and the loop ends
    // when 1 / 2 gives 0.
    for (size_t size = block.size(); size >= 1; size /= 2) {
        for (;;) {
            const ssize_t n = write(fd, block.data(), size);
            if (n <= 0) break;
            written += n;
        }
    }
    close(fd);
    return written;
}

}  // namespace

// Answers false if the board or its daemon does not come up. A run skipped for lack of root or a
// failed mount answers true, so it does not count as a failure, and the measured results go to
// `target` instead.
bool runDiskFull(const Options& o) {
    printf("\n== diskfull: the instance folder on a %d MB tmpfs, then filled ==\n", o.diskMb);
    if (geteuid() != 0) {
        printf("diskfull: NOT RUN: mounting the tmpfs needs root (this driver runs as uid %d); "
               "run it as root: sudo build/bin/qvhw_soak diskfull (or sudo ./qvhw soak diskfull)\n",
               int(geteuid()));
        return true;
    }
    Board board(soakBoard());
    const std::string dir = board.runDir();
    // The mount point must exist before the mount, and the mount must come before the board
    // starts. Files created in the folder earlier would lie hidden beneath the tmpfs and would not
    // feel the full disk.
    std::filesystem::create_directories(dir);
    const std::string size = "size=" + std::to_string(o.diskMb) + "m,mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
        printf("diskfull: NOT RUN: mount tmpfs on %s: %s\n", dir.c_str(), strerror(errno));
        return true;
    }
    if (!startBoard(board)) return false;
    // The pid is kept for the whole run, so the later checks ask about this very process and a
    // replacement would not pass for it.
    const pid_t daemon = daemonPid(board);
    if (daemon <= 0) return false;
    Answers* a = static_cast<Answers*>(sharedMemory(sizeof(Answers)));

    // A baseline with space available: 20 rounds, 140 calls.
    answers(board, 20, a);
    printf("before filling (%ld kB free): %s\n", freeKb(dir), describe(*a).c_str());
    const bool answeredBefore = a->failed == 0 && a->wrong == 0;

    const std::string filler = dir + "/filler";
    // The filler lies in the instance folder, so it uses up the same file system as the log and
    // the trace.
    const long long filled = fill(filler);
    // Taken after the filling, so the growth printed below belongs to the calls made while the
    // disk was full.
    const size_t logBefore = readFile(dir + "/log").size();
    printf("filled: %lld bytes written to %s, %ld kB left\n", filled, filler.c_str(), freeKb(dir));
    answers(board, 200, a);
    const std::string whileFull = describe(*a);
    // The count of 200 * 7 = 1400 is needed as well, because a client stopped partway may have
    // recorded neither a failure nor a wrong answer.
    const bool answeredFull = a->failed == 0 && a->wrong == 0 && a->calls == 200 * 7;
    // Signal 0 delivers nothing and just tests whether the process exists.
    const bool aliveFull = kill(daemon, 0) == 0 && board.running();
    const size_t logFull = readFile(dir + "/log").size();
    printf("while full: %s; the log grew by %zu bytes\n", whileFull.c_str(), logFull - logBefore);

    // `fill` has closed its descriptor, so removing the name gives the space back at once.
    unlink(filler.c_str());
    answers(board, 20, a);
    const std::string afterText = describe(*a);
    const bool answeredAfter = a->failed == 0 && a->wrong == 0;
    const bool aliveAfter = kill(daemon, 0) == 0 && board.running();
    printf("space freed (%ld kB free): %s; the log grew by %zu bytes more\n", freeKb(dir),
           afterText.c_str(), readFile(dir + "/log").size() - logFull);
    // Checked after the third phase, so the log covers the change to a full disk and back, where a
    // record could be cut or glued to the next.
    const LogCheck log = checkLog(dir + "/log");
    const LogCheck trace = [&] {
        LogCheck c;
        for (const std::string& line : lines(readFile(dir + "/trace"))) {
            ++c.lines;
            // "TIME DEVICE EVENT ...": at least three fields, the first a time.
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])) ||
                std::count(line.begin(), line.end(), ' ') < 2) {
                ++c.broken;
                if (c.examples.size() < 3) c.examples.push_back(line.substr(0, 160));
            }
        }
        return c;
    }();
    printf("log: %zu lines, %zu not whole\n", log.lines, log.broken);
    for (const std::string& e : log.examples) printf("  not whole: %s\n", e.c_str());
    printf("trace: %zu records, %zu not whole\n", trace.lines, trace.broken);
    for (const std::string& e : trace.examples) printf("  not whole: %s\n", e.c_str());
    // Gathered for the printout alone; whether such lines appear does not affect a target.
    const std::string drops = [&] {
        std::string out;
        for (const std::string& line : board.log()) {
            if (line.find("drop") != std::string::npos || line.find("lost") != std::string::npos) {
                out += "\n  " + line.substr(0, 200);
            }
        }
        return out;
    }();
    if (!drops.empty()) printf("log lines that speak of dropped lines:%s\n", drops.c_str());

    target("diskfull: every call answered before filling", answeredBefore, "");
    target("diskfull: every call answered while the disk is full", answeredFull, whileFull);
    target("diskfull: daemon and board alive while full and after", aliveFull && aliveAfter,
           "qvhwd pid " + std::to_string(daemon));
    target("diskfull: every call answered once space is back", answeredAfter, afterText);
    target("diskfull: log lines whole", log.broken == 0,
           std::to_string(log.broken) + " of " + std::to_string(log.lines));
    munmap(a, sizeof(Answers));
    stopAndCheck(board, "diskfull");
    return true;
}

namespace {

// A client waiting in a call when the daemon dies: when its call returned, and how.
struct Waiter {
    std::atomic<int64_t> returnedNs{0}, againNs{0};
    std::atomic<int32_t> error{0}, againError{0}, exception{0};
    std::atomic<int> calling{0}, done{0};
};

void waitingClient(const std::string& fifo, Waiter* w) {
    auto shell = service<IShellService>(kShell);
    if (shell == nullptr) _exit(3);
    const std::string command = "echo " + std::to_string(getpid()) + " > " + fifo + "; sleep 60";
    std::vector<String16> output;
    int32_t result = 0;
    w->calling = 1;
    Status s = shell->executeCommand(String16(command.c_str()), &output, &result);
    w->returnedNs = nowNs();
    w->exception = s.exceptionCode();
    w->error = s.transactionError();
    // A second call on the same proxy, once it is dead.
    const int64_t t0 = nowNs();
    s = shell->executeCommand(String16("echo again"), &output, &result);
    w->againNs = nowNs() - t0;
    w->againError = s.transactionError();
    w->done = 1;
}

const char* statusName(int32_t e) {
    switch (e) {
        case android::OK:
            return "OK";
        case android::DEAD_OBJECT:
            return "DEAD_OBJECT";
        case android::FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        default:
            return "another status";
    }
}

// The daemon killed while `count` clients wait in a shell command each.
bool daemonDeath(const Options& o) {
    printf("-- the daemon killed with SIGKILL while %d clients wait in a call --\n", o.waiters);
    Board board(soakBoard());
    if (!startBoard(board)) return false;
    const pid_t daemon = daemonPid(board);
    if (daemon <= 0) return false;
    const std::string fifo = board.runDir() + "/soak.fifo";
    // Written by the commands, which run as the daemon's user (system).
    if (mkfifo(fifo.c_str(), 0666) != 0 || chmod(fifo.c_str(), 0666) != 0) return false;
    const int fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    auto* waiters = static_cast<Waiter*>(sharedMemory(sizeof(Waiter) * size_t(o.waiters)));
    const long fdsBefore = descriptors(daemon);
    std::vector<pid_t> pids;
    for (int i = 0; i < o.waiters; ++i) {
        Waiter* w = &waiters[i];
        pids.push_back(forkClient(board.runDir(), [&, w] { waitingClient(fifo, w); }));
    }
    // The shell service runs one command at a time: the first client's command has started
    // (it wrote to the FIFO, and the daemon reads its output on a pipe), every client has
    // made its call, and each one's link and call channel are in the daemon, so each waits
    // for its reply, in the command or behind it.
    std::string text;
    auto calling = [&] {
        int n = 0;
        for (int i = 0; i < o.waiters; ++i) n += waiters[i].calling;
        return n;
    };
    const bool in = qvhwtest::waitUntil(
            [&] {
                char buf[512];
                const ssize_t n = read(fifoFd, buf, sizeof buf);
                if (n > 0) text.append(buf, size_t(n));
                return !text.empty() && calling() == o.waiters &&
                       descriptors(daemon) >= fdsBefore + 2 * o.waiters + 1;
            },
            std::chrono::seconds(20));
    const int started = in ? o.waiters : calling();
    printf("%d of %d clients are in their call; killing qvhwd (pid %d)\n", started, o.waiters,
           int(daemon));
    const int64_t killNs = nowNs();
    kill(daemon, SIGKILL);
    for (pid_t pid : pids) {
        qvhwtest::waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    }
    int dead = 0;
    double slowest = 0;
    for (int i = 0; i < o.waiters; ++i) {
        const Waiter& w = waiters[i];
        const double ms = w.done ? double(w.returnedNs - killNs) / 1e6 : -1;
        slowest = std::max(slowest, ms);
        const bool ok = w.done && w.error == android::DEAD_OBJECT && ms <= 100;
        dead += ok;
        printf("  client %2d: %s after %.2f ms (exception %d); a second call: %s after %.2f ms\n",
               i,
               w.done      ? statusName(w.error)
               : w.calling ? "(no answer)"
                           : "(never made its call)",
               ms, int(w.exception), statusName(w.againError), double(w.againNs) / 1e6);
    }
    // The board's init starts the daemon again and a new client is served by it.
    pid_t next = -1;
    const bool back = qvhwtest::waitUntil(
            [&] {
                next = daemonPid(board);
                return next > 0 && next != daemon &&
                       board.ctl({"shell", "true"}, -1, -1).exitCode == 0;
            },
            std::chrono::seconds(30));
    const double backMs = double(nowNs() - killNs) / 1e6;
    std::string said;
    for (const std::string& line : board.log("init    : service qvhwd")) said += "\n  " + line;
    if (back) {
        printf("init started qvhwd again (pid %d); a new client was served %.0f ms after the "
               "kill; init said:%s\n",
               int(next), backMs, said.c_str());
    } else {
        printf("qvhwd was not serving again 30 s after the kill; init said:%s\n", said.c_str());
    }
    target("death: every waiting client got DEAD_OBJECT within 100 ms of the kill",
           dead == o.waiters,
           std::to_string(dead) + " of " + std::to_string(o.waiters) + ", slowest " +
                   std::to_string(slowest) + " ms");
    target("death: init restarts the daemon and a new client is served within 10 s",
           back && backMs <= 10000, back ? std::to_string(int(backMs)) + " ms" : "not served");
    close(fifoFd);
    munmap(waiters, sizeof(Waiter) * size_t(o.waiters));
    return true;
}

// A host process of the bare instance, its output appended to `out`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& device,
            const std::string& out) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the child if the driver dies first, so an aborted run leaves no daemon
        // behind. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("QVHW_DEVICE", device.c_str(), 1);
        // Append mode lets the service managers and daemons of one run share the file without
        // overwriting each other's output.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // `execv` needs a null pointer at the end of the array.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when the exec fails. `_exit` keeps the child from running the driver's exit
        // handlers.
        _exit(127);
    }
    return pid;
}

void stopProcess(pid_t pid) {
    // Guards against the -1 of a failed fork: `kill` with -1 would signal every process the driver
    // may signal, and with 0 its own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Allows 3 s for an orderly end before SIGKILL; both ways reap the child, so no zombie
    // remains.
    if (!qvhwtest::waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; },
                             std::chrono::seconds(3))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A client that took its proxies while all was well and calls through them on request:
// a byte in `ask` makes one round (shell echo, chip status), its outcome a byte back.
void residentClient(int ask, int answer) {
    auto shell = service<IShellService>(kShell);
    auto keys = service<IRadioKeyService>(kRadioKey);
    char byte;
    while (read(ask, &byte, 1) == 1) {
        std::vector<String16> output;
        int32_t result = -1, status = 0;
        char reply = 'n';  // no proxy
        if (shell != nullptr && keys != nullptr) {
            Status a = shell->executeCommand(String16("echo resident"), &output, &result);
            Status b = keys->getChipStatus(&status);
            // 'y' needs both calls to be right. 'd' looks at the shell call alone, so a dead radio
            // key proxy behind a working shell gives 'f', like the remaining failures.
            reply = a.isOk() && result == 0 && b.isOk() && status == kChipStatus
                            ? 'y'
                            : (a.transactionError() == android::DEAD_OBJECT ? 'd' : 'f');
        }
        if (write(answer, &reply, 1) != 1) break;
    }
}

// The service manager killed on a bare instance (service manager and daemon, no simulated
// board): what the daemon and its clients do, then with a new service manager, then with a
// restarted daemon too.
bool serviceManagerDeath() {
    printf("-- the service manager killed with SIGKILL on a bare instance --\n");
    TempDir temp;
    const std::string dir = temp.path() + "/run";
    std::filesystem::create_directories(dir);
    // The mode given at creation is narrowed by the umask, so it is set explicitly.
    chmod(dir.c_str(), 0755);
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before a program reads them. The chip status comes from the same constant that
        // the clients compare against.
        std::ofstream(temp.path() + "/build.prop")
                << "ro.vendor.zigbee_check_enable=false\nro.vendor.433_check_enable=true\n";
        std::ofstream(dir + "/hardware.conf")
                << "[board]\nname = bare\n[radiokey]\nchip_status = " << kChipStatus << "\n";
    }
    const std::string bin = binDir();
    const std::map<std::string, std::string> env = {{"QVHW_DEVICE", dir}};
    Result props = run({bin + "/qvhwctl", "start-props", temp.path() + "/build.prop"}, env);
    if (props.exitCode != 0) {
        fprintf(stderr, "soak: start-props: %s\n", props.err.c_str());
        return false;
    }
    const std::string out = temp.path() + "/processes.out";
    auto listed = [&] { return run({bin + "/qvhwctl", "list"}, env, 3000); };
    // Returns once a listing succeeds or the wait runs out, so the steps that follow normally find
    // the manager ready.
    auto startSm = [&] {
        const pid_t pid = spawn({bin + "/servicemanager"}, dir, out);
        qvhwtest::waitUntil([&] { return listed().exitCode == 0; });
        return pid;
    };
    auto allFour = [&] {
        const std::string l = listed().out;
        for (const char* s : {kHardwareInfo, kRgbLeds, kShell, kRadioKey}) {
            if (l.find(s) == std::string::npos) return false;
        }
        return true;
    };
    pid_t sm = startSm();
    pid_t daemon = spawn({bin + "/qvhwd"}, dir, out);
    if (!qvhwtest::waitUntil(allFour, std::chrono::seconds(20))) {
        fprintf(stderr, "soak: the bare instance's daemon did not register its services\n%s\n",
                readFile(out).c_str());
        stopProcess(daemon);
        stopProcess(sm);
        return false;
    }
    int ask[2], answer[2];
    // O_CLOEXEC keeps the pipe ends out of the programs started later, among them the second
    // daemon.
    if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) return false;
    const pid_t resident = forkClient(dir, [&] { residentClient(ask[0], answer[1]); });
    auto residentRound = [&] {
        char byte = 'c';
        if (write(ask[1], &byte, 1) != 1) return std::string("no resident client");
        // The limit of 10 s turns a stuck client into a result instead of blocking the driver.
        pollfd p = {answer[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(answer[0], &byte, 1) != 1) {
            return std::string("no answer within 10 s");
        }
        return std::string(byte == 'y'   ? "served"
                           : byte == 'd' ? "DEAD_OBJECT"
                           : byte == 'n' ? "had no proxies"
                                         : "failed");
    };
    // This round also matters for the order: the client can answer only after both lookups, so its
    // proxies were obtained before the service manager is killed.
    const std::string residentBefore = residentRound();
    printf("before: the daemon's four services listed; the resident client is %s\n",
           residentBefore.c_str());

    kill(sm, SIGKILL);
    waitpid(sm, nullptr, 0);
    // Whether the daemon ends within two seconds of losing its service manager.
    const bool daemonEnded = qvhwtest::waitUntil(
            [&] { return waitpid(daemon, nullptr, WNOHANG) == daemon; }, std::chrono::seconds(2));
    const std::string residentNoSm = residentRound();
    const int64_t t0 = nowNs();
    Result newClient = run({bin + "/qvhwctl", "shell", "echo", "hi"}, env, 3000);
    printf("service manager killed: the daemon %s; the resident client is %s; a new client "
           "(qvhwctl shell echo hi) %s after %.1f s\n",
           daemonEnded ? "ENDED" : "runs on", residentNoSm.c_str(),
           newClient.exitCode == 0 ? "was served" : "got nothing", double(nowNs() - t0) / 1e9);

    sm = startSm();
    const Result list = listed();
    // The exit code tells an empty list from a failed query. `allFour` asks for a fresh listing,
    // while the shell service is looked up in the one already taken.
    const bool noneListed =
            list.exitCode == 0 && !allFour() && list.out.find(kShell) == std::string::npos;
    const std::string residentNewSm = residentRound();
    Result shellCall = run({bin + "/qvhwctl", "shell", "echo", "hi"}, env, 10000);
    printf("service manager restarted: it lists %s; the resident client is %s; a new client's "
           "shell call: exit %d %s\n",
           noneListed ? "none of the daemon's services" : "the daemon's services",
           residentNewSm.c_str(), shellCall.exitCode,
           lines(shellCall.err).empty() ? "" : lines(shellCall.err).front().c_str());

    // The old daemon is gone before the new one starts, so the services listed next belong to the
    // new process.
    if (!daemonEnded) stopProcess(daemon);
    daemon = spawn({bin + "/qvhwd"}, dir, out);
    const bool back = qvhwtest::waitUntil(allFour, std::chrono::seconds(20));
    // These proxies lead to the old daemon. The outcome is printed and not judged by a target.
    const std::string residentNewDaemon = residentRound();
    Result shellAgain = run({bin + "/qvhwctl", "shell", "echo", "hi"}, env, 10000);
    printf("daemon restarted too: its services %s; the resident client (old proxies) is %s; a "
           "new client's shell call: exit %d, \"%s\"\n",
           back ? "are listed again" : "are NOT listed", residentNewDaemon.c_str(),
           shellAgain.exitCode,
           lines(shellAgain.out).empty() ? "" : lines(shellAgain.out)[0].c_str());

    target("death: the daemon runs on without its service manager", !daemonEnded, "");
    target("death: a client that holds its proxies is still served without a service manager",
           residentNoSm == "served", residentNoSm);
    target("death: a restarted service manager knows none of the daemon's services (as on the "
           "board without an init restart)",
           noneListed, list.out.empty() ? "(empty list)" : lines(list.out).front());
    target("death: a restarted daemon registers its four services again", back, "");
    target("death: a new client is served after the daemon's restart",
           shellAgain.exitCode == 0 && shellAgain.out == "hi\n",
           "exit " + std::to_string(shellAgain.exitCode));

    close(ask[1]);
    // The client sits in a blocking read between rounds, so it is ended by a signal and then
    // reaped.
    kill(resident, SIGKILL);
    waitpid(resident, nullptr, 0);
    stopProcess(daemon);
    stopProcess(sm);
    return true;
}

}  // namespace

bool runDeath(const Options& o) {
    printf("\n== death: the daemon and the service manager killed ==\n");
    // Each result is stored first, so the second scenario runs even when the first answers false;
    // joining the calls directly with && would skip it.
    const bool a = daemonDeath(o);
    const bool b = serviceManagerDeath();
    return a && b;
}

}  // namespace soak
}  // namespace qvhw
