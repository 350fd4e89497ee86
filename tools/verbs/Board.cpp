// Where the instance's board stands (its lock, its service manager, its boot-completed
// property, what qvhwemu says start-up waits for), and the wait for it to boot.
#include "Board.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <binder/HostInstance.h>
#include <qvhw/UnixAddress.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "Command.h"
#include "InstanceLock.h"
#include "qvhw/PropertyStore.h"

namespace qvhwctl {
namespace {

int gWaitSeconds = kDefaultWaitSeconds;

// A board that stops answering its control socket must not hold the tool.
constexpr int kEmulatorAnswerMs = 2000;

// What qvhwemu says start-up waits for; a generic line when it cannot be asked (another
// user's board: its control socket serves only its owner and root).
std::string askAwaited() {
    std::string answer;
    int err = 0;
    if (askEmulator({"boot"}, &answer, &err) && answer.rfind("booting: ", 0) == 0) {
        answer = answer.substr(9);
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        if (!answer.empty()) return answer;
    }
    return "qvhwd is starting (sys.boot_completed is not 1 yet)";
}

std::string seconds(int s) {
    return std::to_string(s) + " s";
}

}  // namespace

void setWaitSeconds(int seconds) {
    gWaitSeconds = seconds;
}

int waitSeconds() {
    return gWaitSeconds;
}

bool askEmulator(const std::vector<std::string>& args, std::string* answer, int* err) {
    const std::string path = instanceDir() + "/emu.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || qvhw::connectUnix(fd, path) != 0) {
        *err = errno;
        if (fd >= 0) close(fd);
        return false;
    }
    timeval limit{kEmulatorAnswerMs / 1000, (kEmulatorAnswerMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    for (const std::string& a : args) request.append(a.c_str(), a.size() + 1);
    bool sent = true;
    for (size_t at = 0; at < request.size() && sent;) {
        const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    answer->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer->append(buf, static_cast<size_t>(n));
    *err = errno;
    close(fd);
    return sent && n == 0;
}

BoardState boardState() {
    BoardState state;
    const std::string dir = instanceDir();
    state.emulator = qvhw::InstanceLock::holder(dir);
    const bool serviceManager = android::hostbinder::waitForServiceManager(dir, 0);
    if (state.emulator == 0) {
        // A service manager without a board (a bare instance of tests and tools) is
        // used as it is: it has no boot to wait for.
        state.kind = serviceManager ? BoardState::Ready : BoardState::None;
        return state;
    }
    if (!serviceManager) {
        state.kind = BoardState::Starting;
        state.awaited =
                "its service manager does not answer (the board is starting, or its init is "
                "starting the service manager again)";
        return state;
    }
    // A caller that cannot reach the board's properties by name (a stranger to the board)
    // cannot see its boot either: its calls go as they are.
    std::string booted;
    if (access((dir + "/properties").c_str(), X_OK) != 0 ||
        (qvhw::PropertyStore(dir).get("sys.boot_completed", &booted) && booted == "1")) {
        state.kind = BoardState::Ready;
        return state;
    }
    state.kind = BoardState::Booting;
    state.awaited = askAwaited();
    return state;
}

bool requireBoard(const std::string& verb) {
    if (boardState().kind != BoardState::None) return true;
    error(verb + ": no board runs in " + instanceDir() + ": " + noBoardHint());
    return false;
}

bool waitForBoard(std::string* why, bool services) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::string dir = instanceDir();
    // The step without its running clock (", 208 s of at most 812 s"): a new line is said
    // when the step changes, not every second.
    static const std::regex clock(", [0-9]+ s of at most [0-9]+ s$");
    std::string said;
    for (;;) {
        const BoardState state = boardState();
        if (state.kind == BoardState::Ready) return true;
        if (state.kind == BoardState::Booting && !services) return true;
        if (state.kind == BoardState::None) {
            *why = said.empty() ? "no board runs in " + dir + ": " + noBoardHint()
                                : "the board in " + dir + " stopped before it finished booting";
            return false;
        }
        const int waited = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        if (gWaitSeconds >= 0 && waited >= gWaitSeconds) {
            *why = "the board in " + dir + " has not finished booting" +
                   (gWaitSeconds > 0 ? " after " + seconds(waited) : "") + ": " + state.awaited +
                   (inBoardCommand()
                            ? "; try again once it has booted (getprop sys.boot_completed)"
                            : "; wait longer with --timeout S (qvhwctl --timeout S VERB, or "
                              "qvhwctl wait-for-board --timeout S)");
            return false;
        }
        const std::string step = std::regex_replace(state.awaited, clock, "");
        if (step != said) {
            error("waiting for the board in " + dir + ": " + state.awaited +
                  (gWaitSeconds < 0 ? ""
                                    : " (waiting at most " + seconds(gWaitSeconds) +
                                              "; --timeout S to change)"));
            said = step;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace qvhwctl

namespace {

// wait-for-board [--timeout S]: returns once the board's services answer. Without
// --timeout it waits as long as the board boots (the Zigbee probe alone can hold it for
// 27 minutes); a board that is not running at all fails at once.
int waitForBoardMain(int argc, char** argv) {
    using namespace qvhwctl;
    setWaitSeconds(-1);
    for (int i = 1; i < argc; ++i) {
        int seconds = 0;
        const std::string arg = argv[i];
        std::string value;
        if (arg == "--timeout" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.rfind("--timeout=", 0) == 0) {
            value = arg.substr(10);
        } else {
            return usageError("wait-for-board", "unknown argument '" + arg + "'");
        }
        if (!parseTimeout(value, &seconds)) {
            return usageError("wait-for-board", "--timeout takes whole seconds: '" + value + "'");
        }
        setWaitSeconds(seconds);
    }
    std::string why;
    if (!waitForBoard(&why)) {
        error("wait-for-board: " + why);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

QVHWCTL_COMMAND({"wait-for-board", "wait-for-board [--timeout S]",
                 "Returns once the board's services answer (sys.boot_completed is 1), saying\n"
                 "on stderr what start-up waits for meanwhile; exit 1 after S seconds, or at\n"
                 "once when no board runs in the instance. Without --timeout it waits as long\n"
                 "as the board boots.\n",
                 waitForBoardMain});
