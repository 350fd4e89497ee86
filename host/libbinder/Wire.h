// The messages that carry transactions and replies between processes, and the socket
// calls that send and receive them: one sendmsg and one recvmsg per message.
#pragma once

#include <binder/Parcel.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace android {
namespace hostbinder {

constexpr uint32_t kWireMagic = 0x51564231;  // "QVB1"

enum WireKind : uint32_t {
    kTransaction = 1,
    kReply = 2,
};

// A message is the header, the parcel data, then |objectCount| WireObject records; the
// file descriptors of fd objects travel as SCM_RIGHTS, in record order.
struct WireHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t code;  // transaction code, or the status_t of a reply
    uint32_t flags;
    uint64_t target;  // the object id in the receiving process
    uint32_t dataSize;
    uint32_t objectCount;
};
static_assert(sizeof(WireHeader) == 32, "wire header layout");

constexpr size_t kEndpointNameMax = 31;

enum WireObjectKind : uint32_t {
    kObjectBinder = 1,
    kObjectFd = 2,
};

// A binder names the process that owns it (its endpoint's file name) and its id there.
struct WireObject {
    uint32_t offset;
    uint32_t kind;
    uint64_t id;
    char endpoint[kEndpointNameMax + 1];
};
static_assert(sizeof(WireObject) == 48, "wire object layout");

// Largest message accepted; bigger parcels fail with FAILED_TRANSACTION, as the
// platform's oversized transactions do.
constexpr size_t kMaxMessage = 512 * 1024;
constexpr size_t kMaxFds = 64;

// Endpoint file names: letters, digits, '.', '-', '_'; never "." or "..".
bool validEndpointName(const char* name, size_t max);

// One outgoing message, built around the caller's parcel without copying its data.
struct OutMessage {
    WireHeader header{};
    const uint8_t* data = nullptr;
    std::vector<WireObject> objects;
    std::vector<int> fds;
};

// Sends |msg| on |fd|; MSG_DONTWAIT when |nonBlocking|. Answers OK, WOULD_BLOCK when the
// receiver's queue is full, FAILED_TRANSACTION for an oversized message, DEAD_OBJECT
// when the peer is gone.
status_t sendMessage(int fd, const OutMessage& msg, bool nonBlocking);

// One received message. |buffer| belongs to the calling thread and is reused.
struct InMessage {
    WireHeader header{};
    const uint8_t* data = nullptr;
    const WireObject* objects = nullptr;
    std::vector<int> fds;  // owned until handed to a parcel
    ~InMessage();
    void closeFds();
};

// Receives one message into this thread's buffer. Answers OK, WOULD_BLOCK (nothing
// waiting, with |nonBlocking|), DEAD_OBJECT (the peer closed), BAD_VALUE (malformed).
status_t receiveMessage(int fd, InMessage* msg, bool nonBlocking);

// A connected SOCK_SEQPACKET socket to |path| (long paths go through /proc/self/fd).
int connectEndpoint(const std::string& path);
// A listening socket at |path|, open to every local user.
int listenEndpoint(const std::string& path);

}  // namespace hostbinder
}  // namespace android
