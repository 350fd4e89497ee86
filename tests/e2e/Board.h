// End-to-end test support: fixture boards, a running qvhwemu, qvhwctl, the trace and the log.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qvhw {
namespace e2e {

// The built binaries and the source tree (compile definitions from tests/CMakeLists.txt).
std::string binDir();
std::string sourceDir();

// A fixture board: a base board (a folder under boards/, or none) with overrides, laid
// out in a fresh temporary folder. Each test table row can make its own.
struct BoardRecipe {
    // A board under the source tree's boards/ ("demo"), or "" for an empty board.
    std::string base = "demo";
    // Files of the board's root/ by path relative to it ("vendor/etc/x" -> text).
    std::map<std::string, std::string> files;
    // Paths under root/ to leave out of the base board.
    std::vector<std::string> removed;
    // build.prop lines "key=value": a key of the base is replaced, a new key appended.
    std::vector<std::string> props;
    // hardware.conf text: each [section] given replaces that section of the base; other
    // sections are appended ("[zigbee]" alone turns the hardware on with its defaults).
    std::string hardware;
    // Sections of the base's hardware.conf to leave out (the board lacks that hardware).
    std::vector<std::string> removedSections;
    // Replaces hardware.conf (or build.prop) verbatim, bypassing the merge (for boards
    // that must be malformed).
    std::string rawHardware, rawBuildProp;
    bool useRawHardware = false, useRawBuildProp = false;
    // Let qvhwemu pick (and remove) its own temporary run dir instead of --run-dir;
    // runDir() is known once start() has seen qvhwemu announce it.
    bool ownRunDir = false;
    // start() also waits for the board to have booted (sys.boot_completed is 1: the
    // daemon's services answer); false for a board whose daemon holds its start-up.
    bool waitForBoot = true;
};

// Writes the board folder and answers its path (under a temporary folder removed by
// the TempDir that owns it).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};
std::string makeBoard(const BoardRecipe& recipe, const std::string& folder);

struct Result {
    int exitCode = -1;  // 128+N when killed by signal N
    std::string out, err;
};

// Runs argv (argv[0] a path or a name on PATH) with extra environment, capturing its
// output; killed after timeoutMs. uid >= 0 runs it as that board uid and gid (the uid's
// own when gid < 0), entering the board (nsenter, then setpriv): the board named by
// QVHW_DEVICE in `env`, else by "--device DIR" in argv, else this process's only Board.
// The program then runs in the board's user namespace, still in the host's file system.
Result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
           int timeoutMs = 20000, int uid = -1, int gid = -1);

// One trace record (docs/trace.md).
struct TraceRecord {
    std::string time, device, event, details;
    std::string text() const;  // "device event details", without the time
};

// A qvhwemu process on a fixture board. The destructor stops it (SIGKILL if it does
// not stop) and removes every temporary folder. A board that has ended fails the test
// when a board process reported a leak in the log (sanitizer builds look for leaks
// when the board stops its processes).
class Board {
  public:
    explicit Board(const BoardRecipe& recipe = BoardRecipe{});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& boardDir() const { return mBoardDir; }
    const std::string& runDir() const { return mRunDir; }

    // Starts `qvhwemu --run-dir DIR [extraArgs] BOARD` and waits until every service
    // in `services` is registered (qvhwctl check) and, unless the recipe says otherwise,
    // the board has booted. On a timeout, or when qvhwemu ends early, fails with
    // qvhwemu's output and the tail of the log.
    testing::AssertionResult start(const std::vector<std::string>& services = {},
                                   const std::vector<std::string>& extraArgs = {},
                                   int timeoutMs = 20000);
    // Waits until `services` are registered on a running board.
    testing::AssertionResult waitForServices(const std::vector<std::string>& services,
                                             int timeoutMs = 20000);
    // Starts qvhwemu without waiting (for boards that must fail to start).
    void spawn(const std::vector<std::string>& extraArgs = {});
    // Starts another launcher of this board without waiting (`./qvhw run BOARD ...`):
    // argv with `env` added, the instance then being in `runDir`.
    void spawnWith(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& runDir);
    bool running();
    // qvhwemu's pid while it runs (-1 otherwise).
    pid_t pid() const { return mPid; }

    // `qvhwctl --device DIR args...`; as a board user when uid >= 0 (`--as UID:GID`).
    Result ctl(const std::vector<std::string>& args, int uid = -1, int gid = -1);

    // `/system/bin/sh -c command` in the board as board uid (and gid, the uid's own when
    // < 0): in the board's sandbox (its file system, pids, PATH and users, entered
    // through the daemon's), with the groups the board gives the shell user's sessions.
    Result inBoard(const std::string& command, int uid, int gid = -1);

    // SIGTERM and wait: answers qvhwemu's exit code (128+N when killed by signal N, -1
    // when it did not end within timeoutMs).
    int stop(int timeoutMs = 10000);
    // stop() succeeded with exit code 0.
    testing::AssertionResult stopCleanly(int timeoutMs = 10000);
    // Waits for qvhwemu to end on its own; answers as stop().
    int waitExit(int timeoutMs = 10000);

    // qvhwemu's own stdout and stderr (together, in order).
    std::string output() const;
    // The log lines (DIR/log), with every line that board processes sent before the call;
    // with `contains`, only lines containing it.
    std::vector<std::string> log(const std::string& contains = "") const;
    // Trace records, filtered by device and event when given.
    std::vector<TraceRecord> trace(const std::string& device = "",
                                   const std::string& event = "") const;
    // Waits until a log line containing `text` appears. The wait ends with the line, so
    // its bound is set for the slowest stage (sanitizer builds on a loaded machine).
    bool waitForLog(const std::string& text, int timeoutMs = 30000) const;
    // Waits until a trace record whose text() contains `text` appears.
    bool waitForTrace(const std::string& text, int timeoutMs = 30000) const;

    // The last lines of the log and of qvhwemu's output, for failure messages.
    std::string diagnostics() const;

  private:
    // Fails the test with every sanitizer report (a leak, a race, a memory error) that a
    // board process left in the log or in qvhwemu's output.
    void checkSanitizerReports() const;

    TempDir mTemp;
    bool mOwnRunDir = false;
    bool mWaitForBoot = true;
    std::string mBoardDir, mRunDir, mOutputPath;
    pid_t mPid = -1;
    int mExitCode = -1;
};

// Host processes that belong to a board instance: QVHW_DEVICE=runDir in their
// environment or runDir in their command line (servicemanager, bwrap, qvhwd and its
// children). `name`, when given, keeps only those whose /proc/PID/comm is that name.
std::vector<pid_t> boardProcesses(const std::string& runDir, const std::string& name = "");
// A process seen from outside, through /proc: its resident size in kB, its open
// descriptors, its threads (-1 when it is gone), and what each descriptor is ("N -> TARGET"
// lines, for a failure message).
long rssKb(pid_t pid);
long descriptors(pid_t pid);
long threads(pid_t pid);
std::string descriptorList(pid_t pid);
// The entries of a folder, "." and ".." aside (-1 when it cannot be read).
long folderEntries(const std::string& dir);
// Lines of /proc/mounts whose mount point lies at or under `dir`.
std::vector<std::string> mountsUnder(const std::string& dir);

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
// Splits text into lines (no trailing empty line).
std::vector<std::string> lines(const std::string& text);

}  // namespace e2e
}  // namespace qvhw
