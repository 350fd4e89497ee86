// The board's adb port: the listening socket that init hands to adbd (held here, so that
// the port stays while adbd restarts for adb root or after a crash, and clients that
// connect meanwhile wait in its backlog), and the key adbd trusts: the public key of the
// user who started the board, as the adb client made it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Emulator.h"
#include "Panel.h"

namespace qvhw {
namespace emu {
namespace {

// Ports tried after the one asked for, as the panel does.
constexpr int kPortsTried = 10;

int listenOn(const std::string& host, int port, int* bound) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

bool Emulator::openAdbPort(std::string* error) {
    PanelAddress address;
    if (!parsePanelAddress(mOptions.adb, &address, error)) {
        const size_t at = error->find("--panel");
        if (at != std::string::npos) error->replace(at, 7, "--adb");
        return false;
    }
    int bound = 0;
    const int tries = address.port == 0 ? 1 : kPortsTried;
    for (int i = 0; i < tries && mAdbFd < 0 && address.port + i <= 65535; ++i) {
        mAdbFd = listenOn(address.host, address.port + i, &bound);
    }
    if (mAdbFd < 0) {
        *error = "adb: cannot listen on " + address.host + ":" + std::to_string(address.port) +
                 (tries > 1 ? " or the next " + std::to_string(tries - 1) + " ports" : "") + ": " +
                 strerror(errno) + " (choose another with --adb [ADDR:]PORT, 0 for any)";
        return false;
    }
    mAdbAddress = address.host + ":" + std::to_string(bound);
    if (!isLoopback(address.host)) {
        mAdbNotice = "warning: adbd listens on " + address.host +
                     ", reachable from other machines: anyone holding your adb key gets a shell";
    }
    std::ofstream(mRunDir + "/adb.address", std::ios::trunc) << mAdbAddress << "\n";

    // The key: --adb-key, else the adb client's own in the starting user's home.
    std::string keyPath = mOptions.adbKey;
    if (keyPath.empty()) {
        const char* home = getenv("HOME");
        keyPath = std::string(home != nullptr ? home : "") + "/.android/adbkey.pub";
    }
    std::ifstream in(keyPath);
    std::stringstream key;
    key << in.rdbuf();
    if (!in || key.str().empty()) {
        const std::string notice = "adb: no key at " + keyPath +
                                   ": adb is refused (run adb start-server once, which makes it, "
                                   "then start the board again)";
        mAdbNotice += (mAdbNotice.empty() ? "" : "\nqvhwemu: ") + notice;
    }
    const std::string dir = mRunDir + "/data/misc/adb";
    for (const std::string& d : {mRunDir + "/data", mRunDir + "/data/misc", dir}) {
        mkdir(d.c_str(), 0700);
    }
    std::ofstream out(dir + "/adb_keys", std::ios::trunc);
    if (!(out << key.str()) || !out.flush()) {
        *error = dir + "/adb_keys: cannot write it";
        return false;
    }
    return true;
}

}  // namespace emu
}  // namespace qvhw
