// Fuzz target: `qvhwctl logcat`'s reading of what the board's log daemon sends.
//
// The log daemon relays entries that any process of the board wrote, so their header
// fields, tags and messages can hold anything. Each input's first byte picks the output
// format and a filter; the rest is a run of packets, each a 2-byte little-endian length
// and that many bytes, sent on a packet socket as the daemon sends entries. logcat reads
// them to the stream's end and prints what it shows to /dev/null.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LogClient.h"
#include "qvhw/LogWire.h"

namespace {

const char* const kFormats[] = {"threadtime", "brief", "process", "tag", "time", "long"};
const char* const kFilters[] = {"", "-s", "ShellService:I", "*:W"};
const char* const kModifiers[] = {"", "color", "epoch", "uid", "usec"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) abort();
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) abort();
    // Packets larger than logcat's receive buffer are cut by the socket, as from the daemon.
    for (size_t at = 1; at + 2 <= size;) {
        size_t length = data[at] | (size_t(data[at + 1]) << 8);
        at += 2;
        if (length > size - at) length = size - at;
        if (send(pair[0], data + at, length, MSG_NOSIGNAL) < 0) break;  // the socket is full
        at += length;
    }
    shutdown(pair[0], SHUT_WR);
    std::vector<std::string> args = {"logcat", "-d", "-v", kFormats[pick % 6]};
    if (const char* modifier = kModifiers[(pick / 6) % 5]; *modifier != '\0') {
        args.insert(args.end(), {"-v", modifier});
    }
    if (pick & 0x80) args.push_back("-D");
    const char* filter = kFilters[(pick / 30) % 4];
    if (*filter != '\0') args.push_back(filter);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (qvhwctl::logcatFromReader(static_cast<int>(args.size()), argv.data(), pair[1], devNull) !=
        0) {
        abort();
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
