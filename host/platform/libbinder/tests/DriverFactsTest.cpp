// What the kernel's binder driver does, observed on the driver itself, beside what this
// library does for the same request. Each row of the table is one fact: its kernel side
// speaks /dev/binder by hand (DriverSession) between processes that meet through a
// context manager of their own; its library side asks the same through the platform API
// against the test peer, once over the socket transport and once over the driver
// (QVHW_BINDER=kernel). Every side describes what it saw in the same words: over the
// driver the library must answer as the driver does, and a row whose socket transport
// answers otherwise says so, and why it is left (the library's README lists them).
//
// The rows over the driver need /dev/binder and its context manager: they run in the
// kernel-binder stage's virtual machine (label kernel-binder), one at a time.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "BinderTestEnv.h"
#include "DriverSession.h"
#include "TestPeer.h"

using namespace android;
using namespace qvhwtest;

namespace {

// The codes the kernel rows' own processes answer.
enum DriverCode : uint32_t {
    kPublish = 1,  // to the context manager: keep the object in the data
    kLookUp,       // to the context manager: the object kept
    // To the server: how often the driver said nobody holds its kNewObject object (BR_RELEASE).
    kReleased = 0x100,
};

// The server's object and the one kNewObject hands out.
constexpr binder_uintptr_t kServerObject = 0x1000;
constexpr binder_uintptr_t kNewServerObject = 0x3000;

// The parcel of |bytes| that both transports echo: an int32 and a String16 filling the
// rest (|bytes| a multiple of 4, at least 12), the layout the test peer's kEcho reads.
std::vector<uint8_t> echoBytes(size_t bytes) {
    const size_t chars = (bytes - 8) / 2 - 1;
    std::vector<uint8_t> out;
    appendRaw(&out, int32_t(bytes));
    appendRaw(&out, int32_t(chars));
    out.resize(bytes, 0);
    for (size_t i = 0; i < chars; i++) out[8 + 2 * i] = 'x';
    return out;
}

// --- The kernel side ---------------------------------------------------------------

// A child process: runs |body| on a session of its own and ends with its result; writes
// one byte to |ready| once |body| calls the readiness function.
pid_t forkChild(int ready, int (*body)(DriverSession&, int ready)) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    DriverSession s;
    if (!s.open().empty()) _exit(10);
    _exit(body(s, ready));
}

void tellReady(int ready) {
    const char c = 1;
    (void)!::write(ready, &c, 1);
}

// The context manager: keeps the one object published to it and hands it to whoever
// looks it up; serves until no call comes for a minute.
int contextManager(DriverSession& s, int ready) {
    // The driver lets the last context manager go in its own time after that process died.
    if (!waitUntil([&] { return s.becomeContextManager(); }) || !s.enterLooper()) return 11;
    tellReady(ready);
    int64_t kept = -1;
    DriverTransaction t;
    while (s.receive(&t, 60000)) {
        std::vector<uint8_t> data;
        std::vector<binder_size_t> objects;
        if (t.code == kPublish && t.firstHandle() >= 0) {
            kept = t.firstHandle();
            s.acquire(uint32_t(kept));
        } else if (t.code == kLookUp && kept >= 0) {
            appendHandleObject(&data, &objects, uint32_t(kept));
        }
        s.freeBuffer(t.buffer);
        if ((t.flags & TF_ONE_WAY) == 0) s.reply(data, objects);
    }
    return 0;
}

// The server: publishes one object and answers the test peer's codes for it (kEcho
// echoes the bytes, kCaller, kRecord, kRecorded, kIsSame, kNewObject, kBlock, which holds
// its buffer, and kReleased).
int server(DriverSession& s, int ready) {
    if (!s.enterLooper()) return 12;
    std::vector<uint8_t> data;
    std::vector<binder_size_t> objects;
    appendLocalObject(&data, &objects, kServerObject, 0x2000);
    if (s.call(0, kPublish, data, objects).status != "OK") return 13;
    tellReady(ready);
    std::vector<int32_t> recorded;
    DriverTransaction t;
    while (s.receive(&t, 60000)) {
        std::vector<uint8_t> reply;
        switch (t.code) {
            case kEcho:
                reply = t.data;
                break;
            case kCaller:
                appendRaw(&reply, int32_t(t.senderEuid));
                appendRaw(&reply, int32_t(t.senderPid));
                break;
            case kRecord:
                if (t.data.size() >= 4) {
                    int32_t v;
                    memcpy(&v, t.data.data(), 4);
                    recorded.push_back(v);
                }
                break;
            case kRecorded:
                appendRaw(&reply, int32_t(recorded.size()));
                for (int32_t v : recorded) appendRaw(&reply, v);
                break;
            case kIsSame: {
                // The server's own object sent back comes home as the object, not as a handle.
                int32_t same = t.offsets.size() == 2 ? 1 : 0;
                for (binder_size_t at : t.offsets) {
                    flat_binder_object obj{};
                    if (at + sizeof(obj) > t.data.size()) {
                        same = 0;
                        break;
                    }
                    memcpy(&obj, t.data.data() + at, sizeof(obj));
                    if (obj.hdr.type != BINDER_TYPE_BINDER || obj.binder != kServerObject ||
                        obj.cookie != 0x2000) {
                        same = 0;
                    }
                }
                appendRaw(&reply, same);
                break;
            }
            case kNewObject: {
                std::vector<binder_size_t> objects;
                appendLocalObject(&reply, &objects, kNewServerObject, 0x3001);
                s.freeBuffer(t.buffer);
                s.reply(reply, objects);
                continue;
            }
            case kReleased: {
                int32_t n = 0;
                for (binder_uintptr_t ptr : s.released()) n += ptr == kNewServerObject ? 1 : 0;
                appendRaw(&reply, n);
                break;
            }
            case kBlock:
                // Held: the driver delivers the node's next one-way call only once it is freed.
                continue;
        }
        s.freeBuffer(t.buffer);
        if ((t.flags & TF_ONE_WAY) == 0) s.reply(reply);
    }
    return 0;
}

// A context manager, a server and this process's session, the server's object looked up.
class DriverRig {
  public:
    // "" or what failed.
    std::string start() {
        if (access("/dev/binder", F_OK) != 0) {
            return "no /dev/binder: these rows run on the kernel's driver (./qvhw test "
                   "--kernel-binder)";
        }
        if (pipe2(mReady, O_CLOEXEC) != 0) return "pipe";
        mContextManager = forkChild(mReady[1], contextManager);
        if (!waitReady()) return "the context manager did not start (another one holds the device)";
        mServer = forkChild(mReady[1], server);
        if (!waitReady()) return "the server did not publish its object";
        std::string err = client.open();
        if (!err.empty()) return err;
        if (!client.enterLooper()) return "BC_ENTER_LOOPER";
        DriverReply r = client.call(0, kLookUp, {});
        if (r.status != "OK" || r.reply.firstHandle() < 0) return "look-up: " + r.status;
        handle = uint32_t(r.reply.firstHandle());
        return std::string();
    }
    ~DriverRig() {
        killServer();
        if (mContextManager > 0) {
            kill(mContextManager, SIGKILL);
            waitpid(mContextManager, nullptr, 0);
        }
        for (int fd : mReady) {
            if (fd >= 0) close(fd);
        }
    }
    void killServer() {
        if (mServer <= 0) return;
        kill(mServer, SIGKILL);
        waitpid(mServer, nullptr, 0);
        mServer = -1;
    }
    pid_t serverPid() const { return mServer; }

    DriverSession client;
    uint32_t handle = 0;

  private:
    bool waitReady() {
        pollfd pfd{mReady[0], POLLIN, 0};
        char c;
        return poll(&pfd, 1, 15000) == 1 && read(mReady[0], &c, 1) == 1;
    }
    int mReady[2] = {-1, -1};
    pid_t mContextManager = -1;
    pid_t mServer = -1;
};

#define START_RIG(rig)                          \
    DriverRig rig;                              \
    {                                           \
        const std::string err = (rig).start();  \
        if (!err.empty()) return "rig: " + err; \
    }

std::vector<uint8_t> int32s(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> out;
    for (int32_t v : values) appendRaw(&out, v);
    return out;
}

std::string kernelTwoWay() {
    START_RIG(rig);
    const std::vector<uint8_t> sent = echoBytes(64);
    DriverReply r = rig.client.call(rig.handle, kEcho, sent);
    return r.status + (r.reply.data == sent ? ", same bytes back" : ", other bytes back");
}

std::string kernelCaller() {
    START_RIG(rig);
    DriverReply r = rig.client.call(rig.handle, kCaller, {});
    if (r.status != "OK" || r.reply.data.size() != 8) return r.status;
    int32_t who[2];
    memcpy(who, r.reply.data.data(), 8);
    return (who[0] == int32_t(geteuid()) && who[1] == getpid()) ? "the caller's uid and pid"
                                                                : "another identity";
}

std::string recordedInOrder(const std::vector<int32_t>& got, int calls) {
    bool inOrder = int(got.size()) == calls;
    for (int i = 0; inOrder && i < calls; i++) inOrder = got[size_t(i)] == i;
    return inOrder ? std::to_string(calls) + " calls, in the order sent"
                   : std::to_string(got.size()) + " calls, out of order";
}

std::string kernelSentHome() {
    START_RIG(rig);
    std::vector<uint8_t> data;
    std::vector<binder_size_t> objects;
    appendHandleObject(&data, &objects, rig.handle);
    appendHandleObject(&data, &objects, rig.handle);
    DriverReply r = rig.client.call(rig.handle, kIsSame, data, objects);
    if (r.status != "OK" || r.reply.data.size() != 4) return r.status;
    return r.reply.data[0] == 1 ? "arrives home as the object" : "arrives as something else";
}

std::string releasesTold(bool before, bool after) {
    return std::string("held while referenced: ") + (before ? "no" : "yes") +
           ", let go after the last reference: " + (after ? "yes" : "no");
}

std::string kernelLastReference() {
    START_RIG(rig);
    DriverReply made = rig.client.call(rig.handle, kNewObject, {});
    if (made.status != "OK" || made.reply.firstHandle() < 0) return "new object: " + made.status;
    auto released = [&] {
        DriverReply r = rig.client.call(rig.handle, kReleased, {});
        int32_t n = -1;
        if (r.status == "OK" && r.reply.data.size() == 4) memcpy(&n, r.reply.data.data(), 4);
        return n;
    };
    const bool before = released() != 0;
    rig.client.release(uint32_t(made.reply.firstHandle()));
    const bool after = eventually([&] { return released() == 1; });
    return releasesTold(before, after);
}

constexpr int kOnewayCalls = 40;

std::string kernelOnewayOrder() {
    START_RIG(rig);
    for (int i = 0; i < kOnewayCalls; i++) {
        DriverReply r = rig.client.call(rig.handle, kRecord, int32s({i, 0}), {}, TF_ONE_WAY);
        if (r.status != "OK") return "call " + std::to_string(i) + ": " + r.status;
    }
    // A two-way call is not queued behind the node's one-way calls: ask until all are in.
    std::vector<int32_t> got;
    eventually([&] {
        DriverReply r = rig.client.call(rig.handle, kRecorded, {});
        if (r.status != "OK" || r.reply.data.size() < 4) return false;
        got.assign(reinterpret_cast<const int32_t*>(r.reply.data.data()) + 1,
                   reinterpret_cast<const int32_t*>(r.reply.data.data() + r.reply.data.size()));
        return int(got.size()) >= kOnewayCalls;
    });
    return recordedInOrder(got, kOnewayCalls);
}

std::string kernelLargest() {
    START_RIG(rig);
    std::string out;
    for (size_t bytes : {kDriverMapSize, kDriverMapSize + 8}) {
        DriverReply r = rig.client.call(rig.handle, kEcho, echoBytes(bytes));
        out += (out.empty() ? "" : " ") + r.status;
    }
    return out;
}

constexpr size_t kShareCallBytes = 200 * 1024;

std::string kernelOnewayShare() {
    START_RIG(rig);
    std::string out;
    for (int i = 0; i < 6; i++) {
        DriverReply r = rig.client.call(rig.handle, kBlock, std::vector<uint8_t>(kShareCallBytes),
                                        {}, TF_ONE_WAY);
        out += r.status + " ";
    }
    // The other half stays for two-way calls.
    return out + "then two-way " + rig.client.call(rig.handle, kEcho, echoBytes(400 * 1024)).status;
}

std::string countedOneways(const std::vector<std::string>& statuses) {
    size_t ok = 0;
    while (ok < statuses.size() && statuses[ok] == "OK") ok++;
    return std::to_string(ok) + " one-way calls of 4 KB held, then " +
           (ok < statuses.size() ? statuses[ok] : std::string("none refused"));
}

std::string kernelOnewayCount() {
    START_RIG(rig);
    std::vector<std::string> statuses;
    for (int i = 0; i < 200; i++) {
        statuses.push_back(
                rig.client.call(rig.handle, kBlock, std::vector<uint8_t>(4096), {}, TF_ONE_WAY)
                        .status);
        if (statuses.back() != "OK") break;
    }
    return countedOneways(statuses);
}

std::string kernelDeath() {
    START_RIG(rig);
    if (!rig.client.requestDeathNotification(rig.handle, 0x77)) return "request refused";
    rig.killServer();
    const binder_uintptr_t cookie = rig.client.waitForDeath(10000);
    if (cookie != 0x77) return "no notice";
    const std::string after = rig.client.call(rig.handle, kEcho, echoBytes(16)).status;
    return std::to_string(rig.client.deaths().size()) + " notice, then calls " + after;
}

std::string kernelLinkAfterDeath() {
    START_RIG(rig);
    rig.killServer();
    // The call tells the node is dead: the driver has released the server by then.
    const std::string call = rig.client.call(rig.handle, kEcho, echoBytes(16)).status;
    if (!rig.client.requestDeathNotification(rig.handle, 0x78)) return "request refused";
    return "calls " + call + ", linking OK, then a notice" +
           (rig.client.waitForDeath(10000) == 0x78 ? "" : " never comes");
}

// Kernel only: the platform's protocol and mapping.
std::string kernelSession() {
    DriverSession s;
    const std::string err = s.open();
    if (!err.empty()) return err;
    // The receiver's buffer is the driver's to write: a writable mapping is refused.
    void* w = mmap(nullptr, kDriverMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, s.fd(), 0);
    const int werr = errno;
    if (w != MAP_FAILED) munmap(w, kDriverMapSize);
    return std::string("version ") + std::to_string(BINDER_CURRENT_PROTOCOL_VERSION) +
           ", read-only mapping of 1 MB - 8 KB, writable one " +
           (w == MAP_FAILED ? strerror(werr) : "taken");
}

// Kernel only: one context manager at a time; a call to handle 0 without one is dead.
std::string kernelContextManager() {
    START_RIG(rig);
    DriverSession other;
    if (!other.open().empty()) return "open";
    const bool second = other.becomeContextManager();
    const int err = errno;
    return std::string("a second context manager: ") + (second ? "taken" : strerror(err));
}

// Kernel only: a process whose threads never entered the looper is told of no death.
std::string kernelDeathNeedsALooper() {
    START_RIG(rig);
    DriverSession plain;
    if (!plain.open().empty()) return "open";
    DriverReply r = plain.call(0, kLookUp, {});
    if (r.reply.firstHandle() < 0) return "look-up " + r.status;
    const auto h = uint32_t(r.reply.firstHandle());
    plain.requestDeathNotification(h, 0x79);
    rig.killServer();
    const std::string call = plain.call(h, kEcho, echoBytes(16)).status;
    const bool before = plain.waitForDeath(0) == 0x79;
    plain.enterLooper();
    const bool after = plain.waitForDeath(10000) == 0x79;
    return "calls " + call + ", notice before entering the looper: " + (before ? "yes" : "no") +
           ", after: " + (after ? "yes" : "no");
}

// --- The library's side, over either transport ---------------------------------

// The test peer serving under |name| in this process's instance (made at the first use).
class ApiPeer {
  public:
    explicit ApiPeer(const std::string& name) {
        static bool instance = false;
        if (!instance) {
            setUpInstance();
            instance = true;
        }
        ProcessState::self()->startThreadPool();
        mPid = spawnPeer({"serve", name});
        if (mPid > 0) binder = defaultServiceManager()->getService(String16(name.c_str()));
    }
    ~ApiPeer() { killPeer(mPid); }
    void kill() {
        killPeer(mPid);
        mPid = -1;
    }
    sp<IBinder> newObject() {
        Parcel data, reply;
        if (binder->transact(kNewObject, data, &reply) != OK) return nullptr;
        return reply.readStrongBinder();
    }
    sp<IBinder> binder;

  private:
    pid_t mPid = -1;
};

#define START_PEER(peer, name) \
    ApiPeer peer(name);        \
    if ((peer).binder == nullptr) return "no peer " name;

std::string statusName(status_t s) {
    switch (s) {
        case OK:
            return "OK";
        case DEAD_OBJECT:
            return "DEAD_OBJECT";
        case FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        default:
            return "status " + std::to_string(s);
    }
}

std::string apiCall(const sp<IBinder>& b, uint32_t code, const std::vector<uint8_t>& bytes,
                    uint32_t flags = 0, Parcel* reply = nullptr) {
    Parcel data, unused;
    data.write(bytes.data(), bytes.size());
    return statusName(b->transact(code, data, reply != nullptr ? reply : &unused, flags));
}

std::string apiTwoWay() {
    START_PEER(peer, "facts-two-way");
    const std::vector<uint8_t> sent = echoBytes(64);
    Parcel reply;
    const std::string status = apiCall(peer.binder, kEcho, sent, 0, &reply);
    const bool same =
            reply.dataSize() == sent.size() && memcmp(reply.data(), sent.data(), sent.size()) == 0;
    return status + (same ? ", same bytes back" : ", other bytes back");
}

std::string apiCaller() {
    START_PEER(peer, "facts-caller");
    Parcel reply;
    const std::string status = apiCall(peer.binder, kCaller, {}, 0, &reply);
    if (status != "OK") return status;
    const int32_t uid = reply.readInt32();
    const int32_t pid = reply.readInt32();
    return (uid == int32_t(geteuid()) && pid == getpid()) ? "the caller's uid and pid"
                                                          : "another identity";
}

std::string apiSentHome() {
    START_PEER(peer, "facts-sent-home");
    Parcel data, reply;
    data.writeStrongBinder(peer.binder);
    data.writeStrongBinder(peer.binder);
    const std::string status = statusName(peer.binder->transact(kIsSame, data, &reply));
    if (status != "OK") return status;
    return reply.readInt32() == 1 ? "arrives home as the object" : "arrives as something else";
}

// An object of this process that counts itself alive.
class Counted : public BBinder {
  public:
    explicit Counted(std::atomic<int>* alive) : mAlive(alive) { (*mAlive)++; }
    ~Counted() override { (*mAlive)--; }

  private:
    std::atomic<int>* mAlive;
};

// This process is the owner here: the peer holds its object (kHold) after this process
// let go of it, then drops it (kDrop).
std::string apiLastReference() {
    START_PEER(peer, "facts-last-reference");
    std::atomic<int> alive{0};
    {
        Parcel data, reply;
        data.writeStrongBinder(new Counted(&alive));
        if (peer.binder->transact(kHold, data, &reply) != OK) return "hold refused";
    }
        Parcel none, reply;
    const bool before = alive.load() != 1;
    if (peer.binder->transact(kDrop, none, &reply) != OK) return "drop refused";
    const bool after = eventually([&] { return alive.load() == 0; });
    return releasesTold(before, after);
}

std::string apiOnewayOrder() {
    START_PEER(peer, "facts-oneway-order");
    for (int i = 0; i < kOnewayCalls; i++) {
        const std::string s = apiCall(peer.binder, kRecord, int32s({i, 0}), IBinder::FLAG_ONEWAY);
        if (s != "OK") return "call " + std::to_string(i) + ": " + s;
    }
    std::vector<int32_t> got;
    eventually([&] {
        Parcel data, reply;
        if (peer.binder->transact(kRecorded, data, &reply) != OK) return false;
        reply.readInt32Vector(&got);
        return int(got.size()) >= kOnewayCalls;
    });
    return recordedInOrder(got, kOnewayCalls);
}

std::string apiLargest() {
    START_PEER(peer, "facts-largest");
    std::string out;
    for (size_t bytes : {kDriverMapSize, kDriverMapSize + 8}) {
        out += (out.empty() ? "" : " ") + apiCall(peer.binder, kEcho, echoBytes(bytes));
    }
    return out;
}

std::string apiOnewayShare() {
    START_PEER(peer, "facts-oneway-share");
    sp<IBinder> blocked = peer.newObject();
    if (blocked == nullptr) return "no object";
    std::string out;
    for (int i = 0; i < 6; i++) {
        out += apiCall(blocked, kBlock, std::vector<uint8_t>(kShareCallBytes),
                       IBinder::FLAG_ONEWAY) +
               " ";
    }
    return out + "then two-way " + apiCall(peer.binder, kEcho, echoBytes(400 * 1024));
}

std::string apiOnewayCount() {
    START_PEER(peer, "facts-oneway-count");
    sp<IBinder> blocked = peer.newObject();
    if (blocked == nullptr) return "no object";
    std::vector<std::string> statuses;
    for (int i = 0; i < 200; i++) {
        statuses.push_back(
                apiCall(blocked, kBlock, std::vector<uint8_t>(4096), IBinder::FLAG_ONEWAY));
        if (statuses.back() != "OK") break;
    }
    return countedOneways(statuses);
}

class Counter : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override { count++; }
    std::atomic<int> count{0};
};

std::string apiDeath() {
    START_PEER(peer, "facts-death");
    sp<Counter> counter = new Counter();
    if (peer.binder->linkToDeath(counter) != OK) return "linking refused";
    peer.kill();
    if (!eventually([&] { return counter->count.load() > 0; })) return "no notice";
    const std::string after = apiCall(peer.binder, kEcho, echoBytes(16));
    return std::to_string(counter->count.load()) + " notice, then calls " + after;
}

std::string apiLinkAfterDeath() {
    START_PEER(peer, "facts-link-after-death");
    peer.kill();
    const std::string call = apiCall(peer.binder, kEcho, echoBytes(16));
    sp<Counter> counter = new Counter();
    const status_t link = peer.binder->linkToDeath(counter);
    std::string out = "calls " + call + ", linking " + statusName(link);
    if (link == OK) {
        out += eventually([&] { return counter->count.load() > 0; }) ? ", then a notice"
                                                                     : ", then no notice";
    }
    return out;
}

// --- The table -----------------------------------------------------------------------

struct Fact {
    const char* name;
    std::string (*kernel)();
    const char* expected;
    std::string (*api)();       // null: a fact of the driver alone
    const char* socketDiffers;  // null: the socket transport sees |expected| too
};

const Fact kFacts[] = {
        {"Session", kernelSession,
         "version 8, read-only mapping of 1 MB - 8 KB, writable one Operation not permitted",
         nullptr, nullptr},
        {"OneContextManager", kernelContextManager,
         "a second context manager: Device or resource busy", nullptr, nullptr},
        {"TwoWayCall", kernelTwoWay, "OK, same bytes back", apiTwoWay, nullptr},
        {"CallerIdentity", kernelCaller, "the caller's uid and pid", apiCaller, nullptr},
        {"ProxySentHome", kernelSentHome, "arrives home as the object", apiSentHome, nullptr},
        {"LastReference", kernelLastReference,
         "held while referenced: yes, let go after the last reference: yes", apiLastReference,
         nullptr},
        {"OnewayOrder", kernelOnewayOrder, "40 calls, in the order sent", apiOnewayOrder, nullptr},
        {"LargestTransaction", kernelLargest, "OK FAILED_TRANSACTION", apiLargest, nullptr},
        {"OnewayShare", kernelOnewayShare,
         "OK OK FAILED_TRANSACTION FAILED_TRANSACTION FAILED_TRANSACTION FAILED_TRANSACTION then "
         "two-way OK",
         apiOnewayShare, nullptr},
        {"OnewayCount", kernelOnewayCount,
         "127 one-way calls of 4 KB held, then FAILED_TRANSACTION", apiOnewayCount, nullptr},
        {"DeathNotice", kernelDeath, "1 notice, then calls DEAD_OBJECT", apiDeath, nullptr},
        // The platform's BpBinder asks the driver and answers OK unless it has already had
        // its obituary; the driver then sends the notice at once.
        {"LinkAfterDeath", kernelLinkAfterDeath, "calls DEAD_OBJECT, linking OK, then a notice",
         apiLinkAfterDeath, "calls DEAD_OBJECT, linking DEAD_OBJECT"},
        {"DeathNeedsALooper", kernelDeathNeedsALooper,
         "calls DEAD_OBJECT, notice before entering the looper: no, after: yes", nullptr, nullptr},
};

// Who answers a row: the driver spoken by hand, or this library's API over the socket
// transport or over the driver (QVHW_BINDER=kernel, which ctest sets for those rows).
enum class Side { kDriver, kSocketTransport, kKernelTransport };

struct Row {
    const Fact* fact;
    Side side;
};

std::vector<Row> rows(Side side) {
    std::vector<Row> out;
    for (const Fact& f : kFacts) {
        if (side == Side::kDriver || f.api != nullptr) out.push_back({&f, side});
    }
    return out;
}

const char* sideName(Side side) {
    switch (side) {
        case Side::kDriver:
            return "kernel";
        case Side::kSocketTransport:
            return "socket";
        case Side::kKernelTransport:
            return "kerneltransport";
    }
    return "";
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.fact->name << " (" << sideName(row.side) << ")";
}

bool kernelTransportChosen() {
    const char* choice = getenv("QVHW_BINDER");
    return choice != nullptr && strcmp(choice, "kernel") == 0;
}

class DriverFacts : public ::testing::TestWithParam<Row> {};

TEST_P(DriverFacts, Hold) {
    const Row& row = GetParam();
    if (row.side != Side::kDriver) {
        ASSERT_EQ(kernelTransportChosen(), row.side == Side::kKernelTransport)
                << "the library's rows over the driver run with QVHW_BINDER=kernel, the "
                   "socket transport's without it";
    }
    const std::string seen = row.side == Side::kDriver ? row.fact->kernel() : row.fact->api();
    // Over the driver, the library must answer what the driver does.
    const char* expected = row.side == Side::kSocketTransport && row.fact->socketDiffers != nullptr
                                   ? row.fact->socketDiffers
                                   : row.fact->expected;
    EXPECT_EQ(seen, expected);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.fact->name) + "_" + sideName(info.param.side);
}

INSTANTIATE_TEST_SUITE_P(Kernel, DriverFacts, ::testing::ValuesIn(rows(Side::kDriver)), rowName);
INSTANTIATE_TEST_SUITE_P(Socket, DriverFacts, ::testing::ValuesIn(rows(Side::kSocketTransport)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(KernelTransport, DriverFacts,
                         ::testing::ValuesIn(rows(Side::kKernelTransport)), rowName);

}  // namespace
