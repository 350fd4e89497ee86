// The panel's feed thread: log and trace followers, radio events, services, the daemon's pid.
#include "PanelFeed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <android/log.h>
#include <qvhw/LogFormat.h>

#include "BoardList.h"
#include "Json.h"
#include "ParseNumber.h"

// A single feed thread polls two growing files, runs a listing command at intervals, and keeps the
// results in bounded queues with running counters. Pages don't touch the files: each holds a
// Cursor, and eventsSince compares it with the counters to send just what that page lacks, or a
// fresh start when it fell too far behind. mLock guards the queues, their counters and the stop
// flag. File reads, the child process and the change callback run with it released, so a slow
// listing doesn't hold up a page.
extern char** environ;

namespace qvhw {
namespace emu {
namespace {

// A pause between rounds, not a period: a round that also lists the services takes longer by the
// child's run time.
constexpr int kSampleMs = 200;
constexpr int kServicesEveryMs = 2000;
constexpr int kListTimeoutMs = 3000;

// The steady clock keeps deadlines right when the system time is set; only differences between two
// values mean anything.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Runs argv with its standard output captured (at most 64 KiB), killed after timeoutMs or
// as soon as stopFd becomes readable (the board is stopping). posix_spawn, so that nothing
// runs in the child of this threaded process before exec.
bool runCapture(const std::vector<std::string>& argv, int timeoutMs, int stopFd, std::string* out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // qvhwemu blocks its stop signals and ignores SIGPIPE; the child gets the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    // The pointers borrow argv's strings, so argv must outlive the spawn. It needs at least one
    // element: args[0] is used as the path, with no search of PATH.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a write end, the read below would never see end of file.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    long long deadline = nowMs() + timeoutMs;
    char buf[4096];
    for (;;) {
        // The limit covers the whole run, not each read: with 3000 ms allowed and 1200 used, poll
        // gets 1800.
        long long left = deadline - nowMs();
        pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
        // Timeout, a failed poll and a stop request all end in the kill. The stop is tested before
        // any output is read, so a chatty child can't delay it.
        if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents != 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Past the limit, output is still read but dropped; otherwise the child would block on a
        // full pipe.
        if (out->size() < 64 * 1024) out->append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // A killed child is reaped here too, so no zombie stays. It counts as a failure, though *out
    // keeps what was read before.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads up to the first NUL byte, which for a text file means all of it. A file that can't be
// opened gives an empty string, so callers need no check for a process that has just exited.
std::string readSmall(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// The daemon itself, below bubblewrap (and faketime): the first descendant named qvhwd.
pid_t findDaemon(pid_t sandbox) {
    std::vector<pid_t> level = {sandbox};
    // Breadth first, with the sandbox itself as depth 0, so descendants are examined down to three
    // generations below it.
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<pid_t> next;
        for (pid_t pid : level) {
            std::string comm = readSmall("/proc/" + std::to_string(pid) + "/comm");
            // The kernel ends comm with a newline, and readSmall keeps it.
            if (depth > 0 && comm == "qvhwd\n") return pid;
            std::istringstream children(readSmall("/proc/" + std::to_string(pid) + "/task/" +
                                                  std::to_string(pid) + "/children"));
            for (pid_t child; children >> child;) next.push_back(child);
        }
        level = next;
    }
    return 0;
}

// |pid|'s pid as the board's processes see it (the last field of its NSpid line, the
// innermost pid namespace): the one its log lines carry. 0 when it cannot be read.
pid_t boardPidOf(pid_t pid) {
    std::istringstream status(readSmall("/proc/" + std::to_string(pid) + "/status"));
    pid_t inner = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream ids(line.substr(6));
        // Each id overwrites the one before: "NSpid: 4242 3" leaves 3.
        for (pid_t id; ids >> id;) inner = id;
    }
    return inner;
}

}  // namespace

// A trace record's "SECONDS.MICROS" on the log's clock, "MM-DD HH:MM:SS.mmm" in local
// time, formatted as the log's own lines are; "" for a time that is no such number.
std::string traceClock(const std::string& time) {
    const size_t dot = time.find('.');
    long long seconds = 0;
    int micros = 0;
    const std::string fraction = dot == std::string::npos ? "" : time.substr(dot + 1);
    if (!parseInteger(time.substr(0, dot), &seconds, 0LL, 1LL << 40) ||
        (dot != std::string::npos &&
         (fraction.size() != 6 || !parseInteger(fraction, &micros, 0, 999999)))) {
        return "";
    }
    timespec when{static_cast<time_t>(seconds), static_cast<long>(micros) * 1000};
    const std::string prefix = logLinePrefix(when, 0, 0, ANDROID_LOG_INFO, "");
    return prefix.substr(0, 18);  // "MM-DD HH:MM:SS.mmm"
}

namespace {

// "<time> <device> <event> <details>" as {"time","clock","device","event","details"}.
std::string traceRecordJson(const std::string& line) {
    std::string fields[3];
    size_t at = 0;
    for (std::string& field : fields) {
        size_t space = line.find(' ', at);
        field = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
        at = space == std::string::npos ? line.size() : space + 1;
    }
    return JsonObject()
            .add("time", fields[0])
            .add("clock", traceClock(fields[0]))
            .add("device", fields[1])
            .add("event", fields[2])
            .add("details", line.substr(at))
            .text();
}

// The blank line ends the event, and a raw newline in the JSON would cut its data short, so it
// must be on one line.
std::string sseEvent(const char* name, const std::string& json) {
    return std::string("event: ") + name + "\ndata: " + json + "\n\n";
}

}  // namespace

// A file that is missing or no longer than the tail is left to be read from offset 0. Call it
// before the first poll, since it doesn't clear a partial line.
void FileFollower::seekTail(size_t tail) {
    struct stat st {};
    if (stat(mPath.c_str(), &st) != 0) return;
    if (static_cast<size_t>(st.st_size) > tail) {
        mOffset = st.st_size - static_cast<off_t>(tail);
        mSkipLine = true;  // the rest of a line cut by the seek
    }
}

std::vector<std::string> FileFollower::poll() {
    std::vector<std::string> lines;
    int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat st {};
    fstat(fd, &st);
    if (st.st_size < mOffset) {
        mOffset = 0;
        mPartial.clear();
        mSkipLine = false;
    }
    // When 1000000 bytes are waiting at offset 0, reading resumes at 737856. The held partial line
    // goes, as its continuation is skipped, and so does the cut line at the new offset.
    if (st.st_size - mOffset > static_cast<off_t>(kMaxRead)) {
        mOffset = st.st_size - static_cast<off_t>(kMaxRead);
        mPartial.clear();
        mSkipLine = true;
    }
    std::string bytes(static_cast<size_t>(st.st_size - mOffset), '\0');
    ssize_t n = bytes.empty() ? 0 : pread(fd, bytes.data(), bytes.size(), mOffset);
    close(fd);
    if (n <= 0) return lines;
    // Advances by what was read, not by what was asked for, so a short read leaves the rest to the
    // next poll.
    mOffset += n;
    bytes.resize(static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (mPartial.size() < kMaxLine) {
            // A line may arrive over several polls, and mPartial joins the pieces. Bytes beyond
            // kMaxLine are dropped, but the newline still ends the line.
            mPartial.append(bytes, start, std::min(nl - start, kMaxLine - mPartial.size()));
        }
        if (!mSkipLine) lines.push_back(mPartial);
        mSkipLine = false;
        mPartial.clear();
    }
    if (mPartial.size() < kMaxLine) {
        mPartial.append(bytes, start, std::min(bytes.size() - start, kMaxLine - mPartial.size()));
    }
    return lines;
}

void noteRadioRecord(const std::string& line, std::deque<RadioEvent>* events) {
    // "<time> chip radiokey_recv_poll (1, 2, 3) = 0" or "... () \"DATAGRAM\" = -2";
    // "<time> chip radiokey_get_rssi_dbm () = -60".
    size_t space = line.find(' ');
    if (space == std::string::npos) return;
    std::string time = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    // The last " = " is the one before the result; an earlier one may belong to the datagram's
    // text.
    size_t equals = rest.rfind(" = ");
    if (equals == std::string::npos) return;
    int result = 0;
    if (!parseInteger(std::string_view(rest).substr(equals + 3), &result)) return;
    const std::string poll = "chip radiokey_recv_poll ";
    const std::string rssi = "chip radiokey_get_rssi_dbm () = ";
    if (rest.rfind(poll, 0) == 0) {
        RadioEvent event;
        event.time = time;
        event.result = result;
        std::string args = rest.substr(poll.size(), equals - poll.size());
        if (result == 0 && args.size() >= 2 && args.front() == '(' && args.back() == ')') {
            // "(1, 2, 3)" loses its brackets and commas and becomes "1 2 3".
            for (char c : args.substr(1, args.size() - 2)) {
                if (c != ',') event.values += c;
            }
        } else {
            event.values = args.rfind("() ", 0) == 0 ? args.substr(3) : args;
        }
        events->push_back(event);
        while (events->size() > kMaxRadioEvents) events->pop_front();
    } else if (rest.rfind(rssi, 0) == 0) {
        // The receive thread asks for the signal strength right after each event.
        if (!events->empty() && events->back().result == 0 && !events->back().hasRssi) {
            // Just the first reading after an accepted event is stored; later ones, or one after a
            // refused poll, are ignored.
            events->back().hasRssi = true;
            events->back().rssi = result;
        }
    }
}

void noteChipRecord(const std::string& line, ChipState* chip) {
    // "<time> chip <call> <details>"
    std::istringstream in(line);
    std::string time, device, event;
    if (!(in >> time >> device >> event) || device != "chip") return;
    std::string details;
    std::getline(in, details);
    if (!details.empty() && details[0] == ' ') details.erase(0, 1);
    if (event == "radiokey_init" || event == "radiokey_reset" || event == "radiokey_uninit") {
        chip->setup = event + " " + details;
        chip->setupClock = traceClock(time);
    } else if (event == "config-error" || event == "socket-error") {
        chip->problem = event + " " + details;
    } else if (event == "radiokey_recv_poll") {
        ++(details.size() >= 4 && details.compare(details.size() - 4, 4, " = 0") == 0
                   ? chip->delivered
                   : chip->refused);
    }
}

std::string chipJson(const ChipState& chip) {
    return JsonObject()
            .add("setup", chip.setup)
            .add("setupClock", chip.setupClock)
            .add("problem", chip.problem)
            .add("delivered", chip.delivered)
            .add("refused", chip.refused)
            .text();
}

std::string servicesJson(const std::string& listOutput) {
    JsonArray services;
    std::istringstream in(listOutput);
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        size_t colon = line.rfind(": [");
        // Skips the "Found N services:" heading, which has no tab, and keeps the name's length
        // below from wrapping around. For "0\tfoo: [x.IFoo]" the tab is at 1 and the colon at 5,
        // giving "foo" and "x.IFoo".
        if (tab == std::string::npos || colon == std::string::npos || colon < tab) continue;
        std::string descriptor = line.substr(colon + 3);
        if (!descriptor.empty() && descriptor.back() == ']') descriptor.pop_back();
        services.raw(JsonObject()
                             .add("name", line.substr(tab + 1, colon - tab - 1))
                             .add("descriptor", descriptor)
                             .text());
    }
    return services.text();
}

// mThread is declared last in the class, so the other members exist before run() starts using
// them. Keep it last.
PanelFeed::PanelFeed(const Setup& setup, std::function<void()> changed)
    : mSetup(setup),
      mChanged(std::move(changed)),
      mStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mThread([this] { run(); }) {}

PanelFeed::~PanelFeed() {
    {
        // Setting the flag under the lock means run() can't miss the wake-up between testing mStop
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
    }
    mWake.notify_all();
    uint64_t one = 1;
    ssize_t ignored = write(mStopFd, &one, sizeof one);  // ends a running qvhwctl list
    (void)ignored;
    // The join must come before the close, because the thread may still be polling mStopFd.
    mThread.join();
    close(mStopFd);
}

void PanelFeed::run() {
    FileFollower log(mSetup.runDir + "/log");
    FileFollower trace(mSetup.runDir + "/trace");
    log.seekTail(128 * 1024);
    trace.seekTail(128 * 1024);
    long long lastServices = 0;
    std::unique_lock<std::mutex> lock(mLock);
    while (!mStop) {
        lock.unlock();
        std::vector<std::string> logLines = log.poll();
        std::vector<std::string> traceLines = trace.poll();
        bool listed = false;
        if (nowMs() - lastServices >= kServicesEveryMs) {
            sampleServices();
            lastServices = nowMs();
            listed = true;
        }
        lock.lock();
        for (std::string& line : logLines) mLog.push_back(std::move(line));
        mLogEnd += logLines.size();
        while (mLog.size() > kKeptLines) mLog.pop_front();
        bool radio = false;
        for (const std::string& line : traceLines) {
            if (line.find(" chip ") != std::string::npos) {
                noteRadioRecord(line, &mRadio);
                noteChipRecord(line, &mChip);
                radio = true;
            }
            mTrace.push_back(traceRecordJson(line));
        }
        mTraceEnd += traceLines.size();
        while (mTrace.size() > kKeptLines) mTrace.pop_front();
        if (radio) ++mRadioVersion;
        if (!logLines.empty() || !traceLines.empty() || radio || listed) {
            ++mVersion;
            lock.unlock();
            mChanged();
            lock.lock();
        }
        mWake.wait_for(lock, std::chrono::milliseconds(kSampleMs), [this] { return mStop; });
    }
}

// `qvhwctl list` is the platform's `service list`: what a user would see, and a hung
// service manager costs a killed child, not this thread.
void PanelFeed::sampleServices() {
    std::string out;
    bool ok = runCapture({mSetup.qvhwctl, "--device", mSetup.runDir, "list"}, kListTimeoutMs,
                         mStopFd, &out);
    pid_t daemon = mSandboxPid.load() > 0 ? findDaemon(mSandboxPid.load()) : 0;
    std::string json = JsonObject()
                               .raw("services", servicesJson(out))
                               .add("error", ok ? "" : "qvhwctl list failed or timed out")
                               .add("daemonPid", static_cast<long long>(daemon))
                               .add("daemonBoardPid",
                                    static_cast<long long>(daemon > 0 ? boardPidOf(daemon) : 0))
                               .add("sandboxPid", static_cast<long long>(mSandboxPid.load()))
                               .text();
    std::string boards = listBoardsJson(mSetup.boardsDir);
    std::lock_guard<std::mutex> lock(mLock);
    if (boards != mBoards) {
        mBoards = boards;
        ++mBoardsVersion;
    }
    if (json == mServices) return;
    mServices = json;
    ++mServicesVersion;
}

std::string PanelFeed::radioJson() const {
    JsonArray events;
    for (const RadioEvent& e : mRadio) {
        JsonObject o;
        o.add("time", e.time)
                .add("clock", traceClock(e.time))
                .add("values", e.values)
                .add("result", static_cast<long long>(e.result));
        o.raw("rssi", e.hasRssi ? std::to_string(e.rssi) : "null");
        events.raw(o.text());
    }
    return JsonObject().raw("events", events.text()).raw("chip", chipJson(mChip)).text();
}

bool PanelFeed::resume(const std::string& lastEventId, Cursor* cursor) {
    std::istringstream in(lastEventId);
    std::string instance;
    unsigned long long log = 0, trace = 0;
    std::string rest;
    if (!(in >> instance >> log >> trace) || (in >> rest) || instance != cursor->instance) {
        return false;
    }
    cursor->log = log;
    cursor->trace = trace;
    cursor->resumed = true;
    return true;
}

std::string PanelFeed::eventsSince(Cursor* cursor) {
    std::lock_guard<std::mutex> lock(mLock);
    std::string out;
    auto lines = [&](const char* name, const std::deque<std::string>& kept, unsigned long long end,
                     unsigned long long* sent, bool quote) {
        const unsigned long long first = end - kept.size();  // number of kept[0] minus one
        // A resumed stream goes on after its last line while that is still kept; one that
        // names a line not read yet is not this run's.
        bool reset = (!cursor->started && !cursor->resumed) || *sent < first || *sent > end;
        if (!reset && *sent == end) return;
        size_t from = reset ? (kept.size() > kFirstLines ? kept.size() - kFirstLines : 0)
                            : static_cast<size_t>(*sent - first);
        JsonArray items;
        for (size_t i = from; i < kept.size(); ++i) {
            if (quote) {
                items.add(kept[i]);
            } else {
                items.raw(kept[i]);
            }
        }
        *sent = end;
        // The id tells where the page is, for the stream it opens if this one ends.
        out += "id: " + cursor->instance + " " + std::to_string(cursor->log) + " " +
               std::to_string(cursor->trace) + "\n" +
               sseEvent(name, JsonObject().add("reset", reset).raw("items", items.text()).text());
    };
    lines("log", mLog, mLogEnd, &cursor->log, true);
    lines("trace", mTrace, mTraceEnd, &cursor->trace, false);
    if (!cursor->started || cursor->radio != mRadioVersion) {
        out += sseEvent("radio", radioJson());
        cursor->radio = mRadioVersion;
    }
    if (!cursor->started || cursor->services != mServicesVersion) {
        out += sseEvent("services", mServices);
        cursor->services = mServicesVersion;
    }
    if (!cursor->started || cursor->boards != mBoardsVersion) {
        out += sseEvent("boards", mBoards);
        cursor->boards = mBoardsVersion;
    }
    cursor->started = true;
    return out;
}

std::string PanelFeed::stateJson() {
    std::lock_guard<std::mutex> lock(mLock);
    return JsonObject()
            .raw("services", mServices)
            .raw("radio", radioJson())
            .raw("boards", mBoards)
            .text();
}

}  // namespace emu
}  // namespace qvhw
