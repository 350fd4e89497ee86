// qvhwctl sim: asks the running board's simulated hardware (qvhwemu's DIR/emu.sock), and
// `sim key` injects a radio key event into the simulated chip (DIR/radiokey.sock).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BoardEntry.h"
#include "Command.h"
#include "KeyEvent.h"

namespace {

using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

// Passes the words of a command line to the simulated hardware over Unix sockets in the instance
// folder. simMain chooses by the first word: "key" goes to sendKey, which checks the numbers and
// sends one datagram without waiting for an answer. Everything else, including no words, goes to
// askBoard, which writes a request on a stream, closes its sending side and reads the answer to
// the end. Wrong key arguments are a usage error found before a socket is opened; socket failures
// give kExitFailed.
std::string deviceDir() {
    return qvhwctl::instanceDir();
}

// One datagram "key V1 V2 V3[ RSSI]", the simulated chip's event input.
int sendKey(int argc, char** argv) {
    qvhw::simchip::Event event;
    std::string bad;
    if (!qvhw::simchip::eventFromWords(std::vector<std::string>(argv + 2, argv + argc), &event,
                                       &bad)) {
        return qvhwctl::usageError("sim", bad.empty() ? "key takes V1 V2 V3 [RSSI]"
                                                      : "key: not a 32-bit number: '" + bad + "'");
    }
    const std::string path = qvhw::simchip::eventSocketPath(deviceDir());
    int err = qvhw::simchip::sendEvent(deviceDir(), event, true);
    // The chip's socket is the daemon's (system's): a board owner who is not the PC's
    // root sends as the board's root, entering the board as --as root does.
    if (err == EACCES) {
        std::string why;
        qvhw::BoardEntry entry;
        if (qvhw::requestBoardEntry(deviceDir(), &entry, &why)) {
            if (qvhw::enterBoard(entry, 0, 0) == 0) {
                err = qvhw::simchip::sendEvent(deviceDir(), event, true);
            }
            close(entry.userNs);
        }
        if (err != 0) err = EACCES;
    }
    if (err != 0) {
        if (err == EACCES || err == EPERM) {
            qvhwctl::error("sim: key: cannot send to " + path + ": " + strerror(err) +
                           " (permission denied)");
        } else {
            qvhwctl::error("sim: key: no board runs in " + deviceDir() +
                           " with a radio key chip (" + path + ": " + strerror(err) +
                           "): " + qvhwctl::noBoardHint());
        }
        return kExitFailed;
    }
    return kExitOk;
}

// The request format of host/sim/emu/qvhwemu/Control.h: NUL-terminated arguments, then EOF.
int askBoard(int argc, char** argv) {
    std::string path = deviceDir() + "/emu.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || qvhw::connectUnix(fd, path) != 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            qvhwctl::error("sim: permission denied: " + path);
        } else {
            qvhwctl::error("sim: no board runs in " + deviceDir() + " (" + path + ": " +
                           strerror(err) + "): " + qvhwctl::noBoardHint());
        }
        if (fd >= 0) close(fd);
        return kExitFailed;
    }
    std::string request;
    // The + 1 takes the terminating NUL along: "a", "bc" become the five bytes a NUL b c NUL, and
    // an empty argument stays visible as a lone NUL.
    for (int i = 1; i < argc; ++i) request.append(argv[i], strlen(argv[i]) + 1);
    bool sent = true;
    for (size_t at = 0; at < request.size() && sent;) {
        // send may take a part, so the loop goes on from `at`. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the tool.
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
    }
    // This is the EOF that ends the request; the socket stays open for reading the answer.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    // Checked before `sent`, so a refusal that the board wrote before closing early is still
    // shown.
    if (answer.rfind("error: ", 0) == 0) {
        std::string text = answer.substr(7);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        qvhwctl::error("sim: " + text);
        return kExitFailed;
    }
    if (!sent || n < 0) {
        qvhwctl::error(std::string("sim: the board did not answer: ") + strerror(errno));
        return kExitFailed;
    }
    fputs(answer.c_str(), stdout);
    return kExitOk;
}

// "key" is taken before the board is asked, so a model of that name could not be reached here.
int simMain(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "key") == 0) return sendKey(argc, argv);
    return askBoard(argc, argv);
}

}  // namespace

QVHWCTL_COMMAND({"sim",
                 "sim [NAME [ARGS...]]\nsim key V1 V2 V3 [RSSI]\nsim init start|stop|restart "
                 "NAME\nsim reboot",
                 "Asks the simulated board (qvhwemu) itself: without NAME its driver models,\n"
                 "with NAME that model's state, with ARGS a change (boards/README.md lists\n"
                 "each model's). sim key sends one radio key event to the simulated chip.\n"
                 "sim init VERB NAME gives the board's init ctl.VERB for a service, as\n"
                 "setprop ctl.VERB NAME does; sim reboot has init stop every service and\n"
                 "boot them again.\n"
                 "Only the user who runs the board and root may use it.\n",
                 simMain});
