// End-to-end test support: Debian's adb client as a new user meets a board, with an adb
// server of its own (its own -P port and HOME, so tests share no state).
#pragma once

#include <string>
#include <vector>

#include "Board.h"

namespace qvhw {
namespace e2e {

class AdbClient {
  public:
    // Makes a HOME with a fresh key pair (adb keygen) and starts the server on a free port.
    AdbClient();
    // Stops the server and removes the HOME.
    ~AdbClient();
    AdbClient(const AdbClient&) = delete;
    AdbClient& operator=(const AdbClient&) = delete;

    // The public key to hand the board (qvhwemu --adb-key FILE).
    std::string publicKey() const;
    // adb connect to the board's address (DIR/adb.address), waiting until the device
    // is authorised ("device" in get-state); false with adb's words in *why.
    bool connect(const std::string& address, std::string* why);
    // `adb -s ADDR ARGS...`, with this client's server and HOME.
    Result adb(const std::vector<std::string>& args, int timeoutMs = 20000) const;
    // `adb -s ADDR shell COMMAND`: the command's stdout, stderr and exit code apart.
    Result shell(const std::string& command) const;

  private:
    TempDir mHome;
    int mPort = 0;
    std::string mAddress;
};

}  // namespace e2e
}  // namespace qvhw
