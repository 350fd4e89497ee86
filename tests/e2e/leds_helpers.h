// Shared pieces of the RGB LED end-to-end tests: the LED fixture board and its test
// fixture, `qvhwctl call` replies, the LED driver's trace records and a watching client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "BoardTest.h"
#include "WaitUntil.h"

namespace qvhw {
namespace e2e {
namespace leds {

inline constexpr const char* kService = "com.qv.rgbleds.IRgbLedsService";
inline constexpr const char* kDir = "/sys/class/rgbled/";
inline constexpr uint32_t kExNullPointer = 0xfffffffc;  // -4

// A demo board whose driver has 32 LEDs, so ids up to 0x1f are valid.
inline BoardRecipe ledBoard() {
    BoardRecipe recipe;
    recipe.hardware = "[leds]\ncount = 32\nmax_brightness = 255\n";
    return recipe;
}

// The int32 words of a `qvhwctl call` reply ("Result: Parcel(00000000 00000001 '...')",
// or the multi-line dump with "0x%08x: " offsets).
inline std::vector<uint32_t> replyWords(const std::string& out) {
    std::vector<uint32_t> words;
    size_t at = out.find("Parcel(");
    if (at == std::string::npos) return words;
    for (const std::string& line : lines(out.substr(at + 7))) {
        std::istringstream in(line.substr(0, line.find('\'')));
        std::string word;
        while (in >> word) {
            if (word.back() == ':' || word == ")") continue;
            words.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
        }
    }
    return words;
}

// The LED driver's records as "write NODE \"BYTES\"", "write-error NODE \"BYTES\" -EINVAL"
// or "read NODE \"BYTES\"", the class directory left out.
inline std::vector<std::string> ledRecords(const Board& board, size_t from = 0) {
    std::vector<std::string> out;
    std::vector<TraceRecord> records = board.trace("node");
    for (size_t i = from; i < records.size(); ++i) {
        const TraceRecord& r = records[i];
        if (r.details.compare(0, strlen(kDir), kDir) != 0) continue;
        out.push_back(r.event + " " + r.details.substr(strlen(kDir)));
    }
    return out;
}
inline size_t traceMark(const Board& board) {
    return board.trace("node").size();
}

inline std::string w(const std::string& node, const std::string& bytes) {
    return "write " + node + " \"" + bytes + "\"";
}
inline std::string refused(const std::string& node, const std::string& bytes) {
    return "write-error " + node + " \"" + bytes + "\" -EINVAL";
}
inline std::string r(const std::string& node, const std::string& bytes) {
    return "read " + node + " \"" + bytes + "\"";
}

// `qvhwctl call` on the LED service with the given code and arguments.
inline Result call(Board& board, const std::string& code,
                   const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"call", kService, code};
    argv.insert(argv.end(), args.begin(), args.end());
    return board.ctl(argv);
}
inline std::vector<std::string> i32s(std::initializer_list<long long> values) {
    std::vector<std::string> out;
    for (long long v : values) {
        out.push_back("i32");
        out.push_back(std::to_string(v));
    }
    return out;
}

inline constexpr int kShellUid = 2000;

// A FIFO without a writer, made by the shell user in its own folder of the board's
// (DIR/data/local/tmp, the board's /data/local/tmp, which the daemon sees); "" on failure.
inline std::string shellFifo(const Board& board) {
    const std::string fifo = board.runDir() + "/data/local/tmp/effect.xml";
    Result made =
            run({"mkfifo", fifo}, {{"QVHW_DEVICE", board.runDir()}}, 20000, kShellUid, kShellUid);
    return made.exitCode == 0 ? fifo : "";
}

// `qvhwctl led load PATH` as the shell user. A load that waits on its open is killed
// after a few seconds, so a fault fails a test rather than hanging it.
inline Result loadAsShell(const Board& board, const std::string& path) {
    return run({binDir() + "/qvhwctl", "--device", board.runDir(), "led", "load", path}, {}, 5000,
               kShellUid, kShellUid);
}

inline size_t logCount(const Board& board, const std::string& text) {
    return board.log(text).size();
}

// A `qvhwctl led watch` client running beside the test, its output and its standard
// error each in a file.
class Watcher {
  public:
    Watcher(const Board& board, const TempDir& dir, const std::string& name)
        : mOut(dir.path() + "/" + name + ".out"), mErr(dir.path() + "/" + name + ".err") {
        // Built before the fork: the child only makes system calls until it execs.
        const std::string ctl = binDir() + "/qvhwctl";
        mPid = fork();
        if (mPid == 0) {
            int fd = open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            int err = open(mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            execl(ctl.c_str(), ctl.c_str(), "--device", board.runDir().c_str(), "led", "watch",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Watcher() { kill(SIGKILL); }

    std::vector<std::string> lines() const { return e2e::lines(readFile(mOut)); }
    std::vector<std::string> errLines() const { return e2e::lines(readFile(mErr)); }
    bool waitForLines(size_t count, int timeoutMs = 10000) const {
        return qvhwtest::waitUntil([&] { return lines().size() >= count; },
                                   std::chrono::milliseconds(timeoutMs));
    }
    // Registered once it has printed "watching".
    bool waitRegistered() const { return waitForLines(1) && lines()[0] == "watching"; }
    void kill(int sig) {
        if (mPid <= 0) return;
        ::kill(mPid, sig);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

  private:
    std::string mOut, mErr;
    pid_t mPid = -1;
};

// Tests on an LED board of their own, up with the LED service.
class LedBoard : public BoardTest<LedBoard> {
  public:
    static BoardRecipe recipe() { return ledBoard(); }
    static std::vector<std::string> services() { return {kService}; }
};

}  // namespace leds
}  // namespace e2e
}  // namespace qvhw
