// End-to-end support for the board's adbd: Debian's adb client with a server and a home of
// its own, and a raw client that speaks the transport itself (for what no real client
// sends: crafted packets, a client that stops reading).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Board.h"

namespace qvhw {
namespace e2e {

// The board's adb address ("127.0.0.1:PORT", from DIR/adb.address), "" when none.
std::string adbAddress(const Board& board);
int adbPort(const Board& board);

// A user of Debian's adb: a HOME of its own (its ~/.android/adbkey made by `adb keygen`,
// or copied from another client's, so that several servers hold the same user's key),
// and an adb server of its own on a free port (-P). The server is killed at the end.
class AdbClient {
  public:
    explicit AdbClient(const AdbClient* sameKeyAs = nullptr);
    ~AdbClient();
    AdbClient(const AdbClient&) = delete;
    AdbClient& operator=(const AdbClient&) = delete;

    const std::string& home() const { return mHome.path(); }
    std::string publicKey() const { return home() + "/.android/adbkey.pub"; }
    std::string privateKey() const { return home() + "/.android/adbkey"; }
    int serverPort() const { return mPort; }

    // `adb -P PORT ARGS...` with this client's HOME. A command ends long before its bound,
    // which is set for a sanitizer stage on a loaded machine.
    Result adb(const std::vector<std::string>& args, int timeoutMs = 60000) const;
    // `adb -P PORT -s SERIAL ARGS...` once connected.
    Result device(const std::vector<std::string>& args, int timeoutMs = 60000) const;
    // The command line and environment adb() runs (for a test that runs it on a pty).
    std::vector<std::string> command(const std::vector<std::string>& args) const;
    std::vector<std::string> environment() const;

    // `adb connect ADDRESS`, then waits for get-state to answer `want` ("device", or
    // "unauthorized" for a refused key). The message says what was seen otherwise.
    testing::AssertionResult connect(const std::string& address, const std::string& want = "device",
                                     int timeoutMs = 60000);
    // connect() to "device", false with what was seen in *why.
    bool connect(const std::string& address, std::string* why);
    // `adb -s SERIAL shell COMMAND`: the command's stdout, stderr and exit code apart.
    Result shell(const std::string& command) const { return device({"shell", command}); }
    const std::string& serial() const { return mSerial; }

  private:
    TempDir mHome;
    int mPort = 0;
    std::string mSerial;
};

// A raw transport client: packets as the test builds them.
class RawAdb {
  public:
    // receiveBuffer: SO_RCVBUF before the connect (0: the kernel's), so that a client that
    // does not read fills the device's side soon.
    explicit RawAdb(int port, int receiveBuffer = 0);
    ~RawAdb();
    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }

    bool sendBytes(const std::string& bytes);
    bool sendPacket(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload);
    // The next packet, or false when none came within timeoutMs (or the connection ended).
    bool readPacket(uint32_t* command, uint32_t* arg0, uint32_t* arg1, std::string* payload,
                    int timeoutMs = 10000);
    // CNXN, the AUTH token signed with the PEM key at keyPath, the device's CNXN.
    testing::AssertionResult authenticate(const std::string& keyPath);
    // Reads (and drops) whatever comes until the device closes the connection: true when
    // it closed within timeoutMs.
    bool closedWithin(int timeoutMs);

  private:
    int mFd = -1;
    std::string mIn;
};

// The transport's words as the wire has them.
inline constexpr uint32_t kCnxn = 0x4e584e43, kAuth = 0x48545541, kOpen = 0x4e45504f,
                          kOkay = 0x59414b4f, kClse = 0x45534c43, kWrte = 0x45545257;
std::string adbPacket(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload);

// Descriptors of every adbd process of the board (its privileged half and the daemon).
long adbdDescriptors(const Board& board);

}  // namespace e2e
}  // namespace qvhw
