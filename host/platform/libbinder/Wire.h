// The messages that carry transactions, replies and the transport's own bookkeeping
// between processes, and the socket calls that send and receive them.
#pragma once

#include <binder/Parcel.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace android {
namespace hostbinder {

constexpr uint32_t kWireMagic = 0x51564232;  // "QVB2"

// A process is known by the number its service manager gave it; the service manager
// itself is process 0. Numbers carry a random epoch, so a restarted service manager
// never hands out a number that a live process still knows for another one.
using ProcessNumber = uint64_t;
constexpr ProcessNumber kContextManagerNumber = 0;

enum WireKind : uint32_t {
    // On a channel: a two-way call and its reply. On a link: a one-way call.
    kTransaction = 1,
    kReply = 2,
    // On a link: the first fd is the receiving end of a new channel for two-way calls.
    kOpenChannel = 3,
    // On a link, to an object's owner: |target| is the object; the data holds the
    // process (uint64) that the sender passed a reference to, and how many (uint32).
    kAcquireFor = 4,
    // On a link, to an object's owner: the sender dropped |code| references to |target|.
    kRelease = 5,
    // Service manager to a process on its context link: |target| is its number.
    kWelcome = 6,
    // On a channel to the service manager: link me to process |target|; the reply (code
    // a status_t) carries our end of the new link as its fd.
    kIntroduce = 7,
    kIntroduced = 8,
    // Service manager to a process on its context link: the fd is a link to process
    // |target|, which asked for it.
    kPeerLink = 9,
    // On a link, to the sender of one-way calls: |code| bytes of them are done
    // (onewayCost), so that many more may be in flight.
    kOnewayDone = 10,
};

enum WireFlags : uint32_t {
    // The parcel data travels in the message's first fd (a sealed memory file) instead
    // of inline: the socket buffer cannot hold the largest transactions.
    kDataInFd = 1u << 31,
};

// A message is the header, the parcel data, then |objectCount| WireObject records; the
// file descriptors of fd objects travel as SCM_RIGHTS, in record order.
struct WireHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t code;    // transaction code, the status_t of a reply, a count
    uint32_t flags;   // the transaction's flags, and WireFlags
    uint64_t target;  // an object id, or a process number
    uint32_t dataSize;
    uint32_t objectCount;
};
static_assert(sizeof(WireHeader) == 32, "wire header layout");

enum WireObjectKind : uint32_t {
    kObjectBinder = 1,
    kObjectFd = 2,
};

// A binder is named by the process that owns it and its id there.
struct WireObject {
    uint32_t offset;
    uint32_t kind;
    ProcessNumber owner;
    uint64_t id;
};
static_assert(sizeof(WireObject) == 24, "wire object layout");

// The board's binder buffer: a process's transactions in flight share 1 MB less 8 KB,
// so no one parcel is larger.
constexpr size_t kMaxTransactionData = 1024 * 1024 - 8 * 1024;
// One-way calls take at most half of a process's buffer, as on the board, so two-way
// calls always have the other half. One sender's one-way calls in flight at a receiver
// (sent and not yet reported done) stay within the same half: it is refused at once
// beyond it, as the board refuses a call that finds the async space full.
constexpr size_t kMaxOnewayInFlight = kMaxTransactionData / 2;
// What a transaction takes of the buffer, as the driver counts it: its data and an
// offset per object, in 8-byte units, at least one.
constexpr size_t transactionCost(size_t dataSize, size_t objectCount) {
    const size_t bytes = (dataSize + 7) / 8 * 8 + objectCount * sizeof(uint64_t);
    return bytes == 0 ? 8 : bytes;
}
// Parcels larger than this travel in a memory file.
constexpr size_t kMaxInlineData = 64 * 1024;
constexpr size_t kMaxObjects = 4096;
constexpr size_t kMaxFds = 64;
constexpr size_t kMaxMessage =
        sizeof(WireHeader) + kMaxInlineData + kMaxObjects * sizeof(WireObject);

// One outgoing message, built around the caller's parcel without copying its data.
struct OutMessage {
    WireHeader header{};
    const uint8_t* data = nullptr;
    std::vector<WireObject> objects;
    std::vector<int> fds;  // not owned
    // A parcel too large to go inline travels in a memory file. A two-way call's may
    // travel in this thread's own file, written again for each call: its receiver has
    // copied the data out by the time it answers, and this thread waits for the answer
    // before it writes the file again (dropRequestFile when it does not get one).
    bool reuseDataFile = false;
    explicit OutMessage(uint32_t kind = 0) {
        header.magic = kWireMagic;
        header.kind = kind;
    }
};

// Sends |msg| on |fd|; MSG_DONTWAIT when |nonBlocking|. Answers OK, WOULD_BLOCK when the
// receiver's queue is full, FAILED_TRANSACTION for an oversized message, DEAD_OBJECT
// when the peer is gone.
[[nodiscard]] status_t sendMessage(int fd, const OutMessage& msg, bool nonBlocking);
// Forgets this thread's request file after a call that got no answer: the receiver may
// still read the message, and must read it as it was sent.
void dropRequestFile();

// One received message. Its data is in the receiving thread's buffer (reused by that
// thread's next receive) or in |owned|.
struct InMessage {
    WireHeader header{};
    const uint8_t* data = nullptr;
    const WireObject* objects = nullptr;
    std::vector<int> fds;  // owned until taken
    pid_t pid = 0;         // the sender, from the kernel (SCM_CREDENTIALS)
    uid_t uid = uid_t(-1);
    std::vector<uint8_t> owned;  // data that came in a memory file
    InMessage() = default;
    InMessage(const InMessage&) = delete;
    InMessage& operator=(const InMessage&) = delete;
    ~InMessage();
    void closeFds();
    // Takes the first fd (for the kinds that carry one), or -1.
    int takeFd();

    // The pages of the receiving thread's buffer that this message touched beyond what
    // the buffer keeps, given back when the message is done.
    uint8_t* spill = nullptr;
    size_t spillBytes = 0;
    void releaseSpill();
};

// Receives one message into this thread's buffer. Answers OK, WOULD_BLOCK (nothing
// waiting, with |nonBlocking|), DEAD_OBJECT (the peer closed), BAD_VALUE (malformed),
// NO_MEMORY (its descriptors did not fit: the header is read, the message lost).
[[nodiscard]] status_t receiveMessage(int fd, InMessage* msg, bool nonBlocking);

// Makes |fd| report its senders' credentials with every message.
bool passCredentials(int fd);

// Makes a blocking receive on |fd| give up after |micros| microseconds (WOULD_BLOCK).
bool setReceiveTimeout(int fd, long micros);

// A connected SOCK_SEQPACKET socketpair, both ends reporting their senders.
bool makePair(int fds[2]);

// A SOCK_SEQPACKET connection to |path| (long paths go through /proc/self/fd) that never
// blocks in connect: -1 with errno EAGAIN when the listener's backlog is full.
int connectEndpoint(const std::string& path);
// A listening socket at |path|, open to every local user.
int listenEndpoint(const std::string& path);

}  // namespace hostbinder
}  // namespace android
