// Debian's adb client against a board, with a server of its own.
#include "AdbClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "WaitUntil.h"

namespace qvhw {
namespace e2e {
namespace {

// A port the kernel has just handed out and taken back: free for the server to take.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace

AdbClient::AdbClient() : mPort(freePort()) {
    std::filesystem::create_directories(mHome.path() + "/.android");
    // The key first: the server loads it when it starts.
    adb({"keygen", mHome.path() + "/.android/adbkey"});
    adb({"start-server"});
}

AdbClient::~AdbClient() {
    adb({"kill-server"});
}

std::string AdbClient::publicKey() const {
    return mHome.path() + "/.android/adbkey.pub";
}

Result AdbClient::adb(const std::vector<std::string>& args, int timeoutMs) const {
    std::vector<std::string> argv = {"/usr/bin/adb", "-P", std::to_string(mPort)};
    if (!mAddress.empty() && args.front() != "connect" && args.front() != "kill-server") {
        argv.insert(argv.end(), {"-s", mAddress});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{"HOME", mHome.path()}}, timeoutMs);
}

bool AdbClient::connect(const std::string& address, std::string* why) {
    const Result connected = adb({"connect", address});
    mAddress = address;
    Result state;
    const bool ready = qvhwtest::waitUntil([&] {
        state = adb({"get-state"});
        return state.out == "device\n";
    });
    if (!ready) *why = connected.out + connected.err + state.out + state.err;
    return ready;
}

Result AdbClient::shell(const std::string& command) const {
    return adb({"shell", command});
}

}  // namespace e2e
}  // namespace qvhw
