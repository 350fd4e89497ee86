// qvhwctl sim: asks the running board's simulated hardware (qvhwemu's DIR/emu.sock), and
// `sim key` injects a radio key event into the simulated chip (DIR/radiokey.sock).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Command.h"

namespace {

// Talks to the running board's simulated hardware over two Unix sockets in the device directory.
// simMain hands "key" to sendKey, which sends one datagram and waits for no answer; other requests
// go to askBoard, which streams the arguments, closes its sending side and reads the answer to the
// end. Both build their path from deviceDir() and pass it through fillAddress before they open a
// socket.
const char* kUsage = "sim [NAME [ARGS...]] | sim key V1 V2 V3 [RSSI]";

std::string deviceDir() {
    const char* dir = getenv("QVHW_DEVICE");
    // Constructing a std::string from a null pointer is undefined, hence the empty fallback.
    return dir != nullptr ? dir : "";
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating NUL, on which the strcpy below relies: with Linux's
    // 108-byte sun_path, 107 characters pass and 108 do not.
    if (path.size() >= sizeof addr->sun_path) return false;
    strcpy(addr->sun_path, path.c_str());
    return true;
}

// One datagram "key V1 V2 V3[ RSSI]", the simulated chip's event input.
int sendKey(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: qvhwctl sim key V1 V2 V3 [RSSI]\n");
        return 1;
    }
    std::string text = "key";
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        errno = 0;
        long value = strtol(argv[i], &end, 0);
        // The empty word needs its own test, since strtol leaves *end at '\0' for it just as for a
        // good number.
        if (*argv[i] == '\0' || *end != '\0' || errno != 0 || value < INT32_MIN ||
            value > INT32_MAX) {
            fprintf(stderr, "qvhwctl sim key: '%s' is not a 32-bit integer\n", argv[i]);
            return 1;
        }
        // Numbers are written anew in decimal: "sim key 0x10 2 3" sends "key 16 2 3".
        text += " " + std::to_string(value);
    }
    std::string path = deviceDir() + "/radiokey.sock";
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        fprintf(stderr, "qvhwctl sim key: %s: path too long\n", path.c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sendto names the receiver itself, so no connect is needed, and it is skipped when the socket
    // could not be made.
    if (fd < 0 || sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                         sizeof addr) != static_cast<ssize_t>(text.size())) {
        fprintf(stderr,
                "qvhwctl sim key: cannot send to %s: %s (is the board running with "
                "its radio key chip?)\n",
                path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

// The request format of host/emu/qvhwemu/Control.h: NUL-terminated arguments, then EOF.
int askBoard(int argc, char** argv) {
    std::string path = deviceDir() + "/emu.sock";
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        fprintf(stderr, "qvhwctl sim: %s: path too long\n", path.c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "qvhwctl sim: cannot reach the board at %s: %s (is qvhwemu running?)\n",
                path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    std::string request;
    // The + 1 takes in the terminating NUL, so "sim a b" gives the four bytes a, NUL, b, NUL.
    // Plain "sim" gives an empty request.
    for (int i = 1; i < argc; ++i) request.append(argv[i], strlen(argv[i]) + 1);
    bool sent = true;
    for (size_t at = 0; at < request.size() && sent;) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that kills the tool.
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
    }
    // The end of file marks the end of the request, while the reading side stays open for the
    // answer.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    if (!sent || n < 0) {
        fprintf(stderr, "qvhwctl sim: the board did not answer: %s\n", strerror(errno));
        return 1;
    }
    // rfind at position 0 matches at the start alone; the prefix has 7 characters, which the next
    // line skips. A match also means answer is not empty, as back() requires.
    if (answer.rfind("error: ", 0) == 0) {
        fprintf(stderr, "qvhwctl sim: %s", answer.c_str() + 7);
        if (answer.back() != '\n') fputc('\n', stderr);
        return 1;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

int simMain(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "key") == 0) return sendKey(argc, argv);
    return askBoard(argc, argv);
}

}  // namespace

QVHWCTL_COMMAND("sim", kUsage, simMain);
