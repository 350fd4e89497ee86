// One client's transport: the handshake (CNXN, the RSA AUTH of a secure device), then its
// streams (OPEN, WRTE, OKAY, CLSE), each running a service. Whatever the client sends
// that the protocol does not allow closes this connection alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Auth.h"
#include "Packet.h"
#include "Service.h"
#include "ShellService.h"

namespace qvhw {
namespace adbd {

// Bounds well above what one adb server uses (a handful of streams at once).
constexpr size_t kMaxStreams = 32;
// A connection whose output has not moved for this long is a client that stopped reading.
constexpr long long kStallMs = 10000;
// A connection that has not authenticated by then is closed.
constexpr long long kHandshakeMs = 60000;
// Output held for one connection before it reads no more of its client's packets.
constexpr size_t kOutputHigh = 1024 * 1024;
// AUTH signatures tried (each a key of the client's) before the connection closes.
constexpr int kMaxAuthAttempts = 16;

// What every connection shares: who this device is and what it trusts.
struct Context {
    const KeyRing* keys = nullptr;
    bool secure = true;
    std::string banner;  // CNXN's "device::ro.product.name=...;...;features=..."
    std::string shellPath;
    std::vector<std::string> shellEnv;
    bool root = false, debuggable = false;
    ChildWatch children;
    // A stream asked for adbd to end so that its privileged part acts (adb root, reboot).
    std::function<void(AfterExit)> afterExit;
};

// The service a stream's name asks for: shell, exec, sync, root, unroot, reboot; nullptr
// (with *error) for a name this device does not serve.
std::unique_ptr<Service> makeService(const Context& context, const std::string& name,
                                     size_t maxChunk, std::string* error);

class Connection {
  public:
    Connection(int fd, std::string peer, const Context& context, long long nowMs);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void wait(Waits* waits);
    // Sends what the streams have, writes what is queued, checks the deadlines.
    void flush(long long nowMs);
    bool closed() const { return mFd < 0; }
    bool online() const { return mOnline; }
    bool drained() const { return mOut.size() == mOutAt; }
    // The next time flush() must run even when nothing is ready.
    long long deadline() const;
    void close(const std::string& why);
    const std::string& peer() const { return mPeer; }

  private:
    struct Stream {
        uint32_t remoteId = 0;
        std::unique_ptr<Service> service;
        bool canSend = true, okayOwed = false, gone = false;
    };

    void readable();
    void writable();
    void handle(const Packet& packet);
    void handshake(const Packet& packet);
    void open(const Packet& packet);
    void send(uint32_t command, uint32_t arg0, uint32_t arg1, std::string payload = "");
    void sendToken();

    int mFd;
    std::string mPeer;
    const Context& mContext;
    PacketReader mReader;
    std::string mOut;
    size_t mOutAt = 0;
    long long mLastProgressMs, mOpenedMs;
    bool mOnline = false, mWrote = false;
    int mKernelQueued = 0;  // bytes the kernel held unsent to the client at the last flush
    std::string mToken;
    int mAuthAttempts = 0;
    bool mKeyOffered = false;
    uint32_t mPeerMax = kMaxPayloadFirst;
    uint32_t mNextId = 1;
    std::map<uint32_t, Stream> mStreams;
};

}  // namespace adbd
}  // namespace qvhw
