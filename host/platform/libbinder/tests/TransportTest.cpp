// Transactions between real processes: calls, one-way order, binders travelling,
// concurrency, caller identity, death notices, instances apart.
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Transport.h"
#include "../Wire.h"
#include "BinderTestEnv.h"
#include "TestPeer.h"

using namespace android;
using namespace qvhwtest;

namespace {

// A local object of the test process, for binders sent out and back.
class LocalEcho : public BBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kEcho) return BBinder::onTransact(code, data, reply, flags);
        calls++;
        reply->writeInt32(data.readInt32() * 10);
        return OK;
    }

  public:
    std::atomic<int> calls{0};
};

class Recipient : public IBinder::DeathRecipient {
  public:
    Recipient(std::vector<int>* order, std::mutex* lock, int id)
        : mOrder(order), mLock(lock), mId(id) {}
    void binderDied(const wp<IBinder>&) override {
        std::lock_guard<std::mutex> l(*mLock);
        mOrder->push_back(mId);
    }

  private:
    std::vector<int>* mOrder;
    std::mutex* mLock;
    int mId;
};

class Transport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ProcessState::self()->startThreadPool();
        sPeerPid = spawnPeer({"serve", "peer"});
        ASSERT_GT(sPeerPid, 0);
        sPeer = defaultServiceManager()->getService(String16("peer"));
        ASSERT_NE(sPeer, nullptr);
    }
    static void TearDownTestSuite() {
        sPeer.clear();
        killPeer(sPeerPid);
    }

    static sp<IBinder> newRemoteObject() {
        Parcel data, reply;
        EXPECT_EQ(sPeer->transact(kNewObject, data, &reply), OK);
        sp<IBinder> obj;
        EXPECT_EQ(reply.readStrongBinder(&obj), OK);
        return obj;
    }

    static pid_t sPeerPid;
    static sp<IBinder> sPeer;
};

pid_t Transport::sPeerPid = -1;
sp<IBinder> Transport::sPeer;

TEST_F(Transport, TwoWayCallCarriesValuesBothWays) {
    Parcel data, reply;
    data.writeInt32(-42);
    data.writeString16(String16("h\u00e9llo"));
    ASSERT_EQ(sPeer->transact(kEcho, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), -42);
    EXPECT_EQ(reply.readString16(), String16("h\u00e9llo"));
    EXPECT_EQ(reply.dataAvail(), 0u);
}

TEST_F(Transport, BuiltInTransactions) {
    EXPECT_EQ(sPeer->pingBinder(), OK);
    EXPECT_EQ(sPeer->getInterfaceDescriptor(), String16(kPeerDescriptor));
    Parcel data, reply;
    EXPECT_EQ(sPeer->transact(0x00abcdef, data, &reply), UNKNOWN_TRANSACTION);
    EXPECT_TRUE(sPeer->isBinderAlive());
}

TEST_F(Transport, DumpCarriesAFileDescriptorAndArguments) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Vector<String16> args;
    args.add(String16("--brief"));
    args.add(String16("leds"));
    EXPECT_EQ(sPeer->dump(fds[1], args), OK);
    close(fds[1]);
    char buf[64] = {};
    ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(buf, "--brief leds\n");
}

TEST_F(Transport, OnewayCallsArriveOneAtATimeInOrder) {
    sp<IBinder> obj = newRemoteObject();
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; i++) {
        Parcel data;
        data.writeInt32(i);
        // The first handler is slow: later calls must wait for it, not overtake it.
        data.writeInt32(i == 0 ? 100 : 0);
        ASSERT_EQ(obj->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY), OK);
    }
    std::vector<int32_t> recorded;
    ASSERT_TRUE(eventually([&] {
        Parcel data, reply;
        if (obj->transact(kRecorded, data, &reply) != OK) return false;
        reply.readInt32Vector(&recorded);
        return recorded.size() == size_t(kCalls);
    }));
    for (int i = 0; i < kCalls; i++) EXPECT_EQ(recorded[size_t(i)], i);
}

TEST_F(Transport, OnewayCallToAStuckReceiverReturnsAtOnce) {
    sp<IBinder> obj = newRemoteObject();
    Parcel data;
    // The first blocks its handler for good; the rest queue behind it. None may wait.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(obj->transact(kBlock, data, nullptr, IBinder::FLAG_ONEWAY), OK);
    }
    // The process still serves others.
    EXPECT_EQ(sPeer->pingBinder(), OK);
}

TEST_F(Transport, LocalObjectSentOutIsCalledBackAndReturnsAsItself) {
    sp<LocalEcho> local = new LocalEcho();
    {
        Parcel data, reply;
        data.writeStrongBinder(local);
        ASSERT_EQ(sPeer->transact(kCallBack, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), 70);
        EXPECT_EQ(local->calls.load(), 1);
    }
    {
        Parcel data, reply;
        data.writeStrongBinder(local);
        ASSERT_EQ(sPeer->transact(kReturnBinder, data, &reply), OK);
        sp<IBinder> back;
        ASSERT_EQ(reply.readStrongBinder(&back), OK);
        EXPECT_EQ(back.get(), static_cast<IBinder*>(local.get()));
        EXPECT_NE(back->localBinder(), nullptr);
    }
}

// Handles go round at the top of their range, past 0 (the service manager's) and the
// handles in use, so a process that meets more objects in its life than a handle can
// count still names each proxy by a handle of its own.
TEST_F(Transport, ProxyHandlesGoRoundPastTheOnesInUse) {
    sp<IBinder> kept = newRemoteObject();
    ASSERT_NE(kept, nullptr);
    hostbinder::ProcessTransport::get().setLastHandleForTest(INT32_MAX - 1);
    sp<IBinder> top = newRemoteObject();
    sp<IBinder> wrapped = newRemoteObject();
    ASSERT_NE(top, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(top->remoteBinder()->handle(), INT32_MAX);
    const std::set<int32_t> inUse = {sPeer->remoteBinder()->handle(),
                                     kept->remoteBinder()->handle(), INT32_MAX};
    EXPECT_GT(wrapped->remoteBinder()->handle(), 0);
    EXPECT_EQ(inUse.count(wrapped->remoteBinder()->handle()), 0u);
    for (const sp<IBinder>& b : {sPeer, kept, top, wrapped}) EXPECT_EQ(b->pingBinder(), OK);
    EXPECT_NE(defaultServiceManager()->checkService(String16("peer")), nullptr);
}

TEST_F(Transport, ProxySentBackToItsOwnerArrivesAsTheObject) {
    sp<IBinder> obj = newRemoteObject();
    ASSERT_NE(obj->remoteBinder(), nullptr);
    Parcel data, reply;
    data.writeStrongBinder(obj);
    data.writeStrongBinder(obj);
    ASSERT_EQ(sPeer->transact(kIsSame, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 1);

    Parcel data2, reply2;
    data2.writeStrongBinder(obj);
    ASSERT_EQ(sPeer->transact(kReturnBinder, data2, &reply2), OK);
    sp<IBinder> back;
    ASSERT_EQ(reply2.readStrongBinder(&back), OK);
    // One proxy per remote object in this process.
    EXPECT_EQ(back.get(), obj.get());
}

TEST_F(Transport, ConcurrentCallsAreServedOnSeveralThreads) {
    sp<IBinder> obj = newRemoteObject();
    // More callers than a starting pool has threads: the pool grows to serve them.
    constexpr int kCallers = 12;
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int i = 0; i < kCallers; i++) {
        threads.emplace_back([&] {
            Parcel data, reply;
            data.writeInt32(kCallers);
            if (obj->transact(kRendezvous, data, &reply) == OK && reply.readInt32() == 1) met++;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(met.load(), kCallers);
}

TEST_F(Transport, CallerIdentityComesFromTheKernel) {
    {
        Parcel data, reply;
        ASSERT_EQ(sPeer->transact(kCaller, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), int32_t(getuid()));
        EXPECT_EQ(reply.readInt32(), int32_t(getpid()));
    }
    // Outside a transaction the process's own ids.
    EXPECT_EQ(IPCThreadState::self()->getCallingUid(), getuid());
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());

    if (geteuid() != 0) GTEST_SKIP() << "running a client as uid 2000 needs root";
    std::string out;
    ASSERT_EQ(runPeer({"caller", "peer"}, &out,
                      {"setpriv", "--reuid=2000", "--regid=2000", "--clear-groups"}),
              0)
            << out;
    int uid = -1, pid = -1, ownPid = -2;
    ASSERT_EQ(sscanf(out.c_str(), "%d %d %d", &uid, &pid, &ownPid), 3) << out;
    EXPECT_EQ(uid, 2000);
    EXPECT_EQ(pid, ownPid);

    // A process of another user serves objects too: its endpoint goes in the same folder.
    pid_t shellServer = spawnPeer({"serve", "shell.peer"},
                                  {"setpriv", "--reuid=2000", "--regid=2000", "--clear-groups"});
    sp<IBinder> b = defaultServiceManager()->getService(String16("shell.peer"));
    ASSERT_NE(b, nullptr);
    Parcel data, reply;
    ASSERT_EQ(b->transact(kCaller, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), int32_t(getuid()));
    killPeer(shellServer);
}

TEST(Flood, OnewayQueueIsBoundedAndTheSenderNeverWaits) {
    pid_t peer = spawnPeer({"serve", "flooded"});
    sp<IBinder> b = defaultServiceManager()->getService(String16("flooded"));
    ASSERT_NE(b, nullptr);
    Parcel data, reply;
    ASSERT_EQ(b->transact(kNewObject, data, &reply), OK);
    sp<IBinder> stuck = reply.readStrongBinder();
    ASSERT_NE(stuck, nullptr);
    // The object's handler never returns: its queue fills, then the socket behind it.
    status_t last = OK;
    int sent = 0;
    for (; sent < 100000 && last == OK; sent++) {
        last = stuck->transact(kBlock, data, nullptr, IBinder::FLAG_ONEWAY);
    }
    EXPECT_EQ(last, FAILED_TRANSACTION) << "after " << sent << " calls";
    EXPECT_GT(sent, int(1024));
    // Two-way calls still get through.
    EXPECT_EQ(b->pingBinder(), OK);
    killPeer(peer);
}

// Messages no process of ours sends on its link to the service manager: each link is
// dropped, the service manager stays up.
TEST(Malformed, LinksAreDroppedAndTheServiceManagerStaysHealthy) {
    using namespace android::hostbinder;
    auto header = [](uint32_t kind, uint32_t dataSize, uint32_t objects) {
        WireHeader h{};
        h.magic = kWireMagic;
        h.kind = kind;
        h.code = IBinder::PING_TRANSACTION;
        h.flags = IBinder::FLAG_ONEWAY;
        h.dataSize = dataSize;
        h.objectCount = objects;
        return h;
    };
    auto message = [](const WireHeader& h, const std::vector<uint8_t>& data,
                      const std::vector<WireObject>& objects) {
        // Sized once and filled with memcpy: gcc 12 at -O2 mistakes vector::insert of a
        // byte range here for an out-of-bounds copy (-Warray-bounds).
        std::vector<uint8_t> m(sizeof(h) + data.size() + objects.size() * sizeof(WireObject));
        memcpy(m.data(), &h, sizeof(h));
        if (!data.empty()) memcpy(m.data() + sizeof(h), data.data(), data.size());
        for (size_t i = 0; i < objects.size(); ++i) {
            memcpy(m.data() + sizeof(h) + data.size() + i * sizeof(WireObject), &objects[i],
                   sizeof(WireObject));
        }
        return m;
    };
    auto record = [](uint32_t offset, uint32_t kind) {
        WireObject o{};
        o.offset = offset;
        o.kind = kind;
        o.owner = 12345;
        o.id = 1;
        return o;
    };
    WireHeader badMagic = header(kTransaction, 0, 0);
    badMagic.magic = 0;
    WireHeader twoWay = header(kTransaction, 0, 0);
    twoWay.flags = 0;
    const std::vector<uint8_t> flat(24, 0);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
            {"shorter than a header", {1, 2, 3}},
            {"wrong magic", message(badMagic, {}, {})},
            {"data size past the message", message(header(kTransaction, 64, 0), {0, 0, 0, 0}, {})},
            {"object outside the data",
             message(header(kTransaction, 24, 1), flat, {record(8, kObjectBinder)})},
            {"object not aligned", message(header(kTransaction, 28, 1), std::vector<uint8_t>(28, 0),
                                           {record(2, kObjectBinder)})},
            {"unknown object kind", message(header(kTransaction, 24, 1), flat, {record(0, 9)})},
            {"fd record without an fd",
             message(header(kTransaction, 24, 1), flat, {record(0, kObjectFd)})},
            {"two-way call on a link", message(twoWay, {}, {})},
            {"channel without its socket", message(header(kOpenChannel, 0, 0), {}, {})},
            {"a link offered to the service manager", message(header(kPeerLink, 0, 0), {}, {})},
            {"unknown kind", message(header(77, 0, 0), {}, {})},
    };
    for (const auto& c : cases) {
        int fd = connectEndpoint(android::hostbinder::serviceManagerEndpoint(instance()));
        ASSERT_GE(fd, 0);
        InMessage welcome;
        ASSERT_EQ(receiveMessage(fd, &welcome, false), OK) << c.name;
        ASSERT_EQ(welcome.header.kind, uint32_t(kWelcome)) << c.name;
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
        char buf[64];
        EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 0) << c.name << ": link kept";
        close(fd);
        EXPECT_TRUE(android::hostbinder::waitForServiceManager(instance(), 1000)) << c.name;
    }
}

// A message of thousands of records fills far more of the receiving thread's buffer than
// any parcel does; once it is done those pages are the system's again, so that a sender
// of such messages leaves no pool thread holding them.
TEST(Wire, ALargeMessageGivesItsPagesBackWhenDone) {
    using namespace android::hostbinder;
    int fds[2];
    ASSERT_TRUE(makePair(fds));
    const long page = sysconf(_SC_PAGESIZE);
    auto resident = [&](const void* at) {
        void* start =
                reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~uintptr_t(page - 1));
        unsigned char in = 0;
        EXPECT_EQ(mincore(start, size_t(page), &in), 0) << strerror(errno);
        return (in & 1) != 0;
    };
    for (uint64_t round = 0; round < 2; round++) {
        OutMessage out(kTransaction);
        for (uint64_t i = 0; i < kMaxObjects; i++) {
            out.objects.push_back(WireObject{0, kObjectBinder, round, i});
        }
        out.header.objectCount = uint32_t(out.objects.size());
        ASSERT_EQ(sendMessage(fds[0], out, false), OK);
        const uint8_t* last = nullptr;
        {
            InMessage in;
            ASSERT_EQ(receiveMessage(fds[1], &in, false), OK);
            ASSERT_EQ(in.header.objectCount, uint32_t(kMaxObjects));
            // The buffer, given back after the first round, holds the second message whole.
            EXPECT_EQ(in.objects[kMaxObjects - 1].owner, round);
            EXPECT_EQ(in.objects[kMaxObjects - 1].id, kMaxObjects - 1);
            last = reinterpret_cast<const uint8_t*>(&in.objects[kMaxObjects - 1]);
            EXPECT_TRUE(resident(last));
        }
        EXPECT_FALSE(resident(last)) << "round " << round;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(Death, RecipientsHearOnceInOrderAndLaterCallsFail) {
    // Death notices are delivered by the pool, as on the board.
    ProcessState::self()->startThreadPool();
    pid_t victim = spawnPeer({"serve", "victim"});
    ASSERT_GT(victim, 0);
    sp<IBinder> b = defaultServiceManager()->getService(String16("victim"));
    ASSERT_NE(b, nullptr);
    std::mutex lock;
    std::vector<int> order;
    sp<Recipient> first = new Recipient(&order, &lock, 1);
    sp<Recipient> second = new Recipient(&order, &lock, 2);
    sp<Recipient> dropped = new Recipient(&order, &lock, 3);
    ASSERT_EQ(b->linkToDeath(first), OK);
    ASSERT_EQ(b->linkToDeath(second), OK);
    ASSERT_EQ(b->linkToDeath(dropped), OK);
    ASSERT_EQ(b->unlinkToDeath(dropped), OK);
    {
        // Recipients are held weakly: one nobody keeps is simply not told.
        sp<Recipient> released = new Recipient(&order, &lock, 4);
        ASSERT_EQ(b->linkToDeath(released), OK);
    }

    killPeer(victim);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return order.size() >= 2;
    }));
    // Notices are sent once, before the proxy answers DEAD_OBJECT to everything.
    EXPECT_EQ(b->linkToDeath(first), DEAD_OBJECT);
    {
        std::lock_guard<std::mutex> l(lock);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
    Parcel data, reply;
    EXPECT_EQ(b->transact(kEcho, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(b->pingBinder(), DEAD_OBJECT);
    EXPECT_FALSE(b->isBinderAlive());
    EXPECT_EQ(b->linkToDeath(first), DEAD_OBJECT);
}

// A caller that finds a process dead may hold the lock its recipient takes (a registry
// calling out to its clients): the notice waits for a pool thread, as on the board.
class DeathFoundByACaller : public ::testing::TestWithParam<const char*> {};

TEST_P(DeathFoundByACaller, IsToldOnAPoolThreadNotInsideTheCall) {
    const std::string name = std::string("mourned-") + GetParam();
    pid_t victim = spawnPeer({"serve", name});
    ASSERT_GT(victim, 0);
    std::string out;
    EXPECT_EQ(runPeer({"mourner", name, std::to_string(victim), GetParam()}, &out), 0)
            << "4: told on the caller's thread; 5: never told; a signal: deadlocked";
    killPeer(victim);
}

INSTANTIATE_TEST_SUITE_P(Death, DeathFoundByACaller, ::testing::Values("oneway", "call"));

TEST(Death, CallsWaitingInADyingProcessAnswerDeadObject) {
    ProcessState::self()->startThreadPool();
    pid_t victim = spawnPeer({"serve", "dying"});
    ASSERT_GT(victim, 0);
    sp<IBinder> b = defaultServiceManager()->getService(String16("dying"));
    ASSERT_NE(b, nullptr);
    // Descriptors of the victim's made after its link to us and before the channels of the
    // calls below: a dying process releases its channels first and its link last, these in
    // between, so each waiting caller sees its channel end well before the link does.
    Parcel data, reply;
    data.writeInt32(500);
    ASSERT_EQ(b->transact(kOpenSockets, data, &reply), OK);
    // Every caller is inside the victim once its descriptors have grown by a channel each.
    auto fds = [&] {
        Parcel d, r;
        if (b->transact(kStats, d, &r) != OK) return -1;
        PeerStats s;
        r.readInt32(&s.exported);
        r.readInt32(&s.peers);
        r.readInt32(&s.proxies);
        r.readInt32(&s.fds);
        return int(s.fds);
    };
    const int before = fds();
    ASSERT_GT(before, 500);
    constexpr int kCallers = 8;
    std::vector<status_t> results(kCallers, OK);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++) {
        callers.emplace_back([&, i] {
            Parcel d, r;
            d.writeInt32(60000);
            results[i] = b->transact(kSleep, d, &r);
        });
    }
    EXPECT_TRUE(eventually([&] { return fds() >= before + kCallers; }));
    EXPECT_EQ(kill(victim, SIGKILL), 0);
    for (std::thread& t : callers) t.join();
    killPeer(victim);
    for (int i = 0; i < kCallers; i++) {
        EXPECT_EQ(results[i], DEAD_OBJECT) << "caller " << i << " of a process killed mid-call";
    }
}

TEST(Death, LocalObjectsCannotBeWatched) {
    sp<BBinder> local = new BBinder();
    sp<Recipient> r = new Recipient(nullptr, nullptr, 0);
    EXPECT_EQ(local->linkToDeath(r), INVALID_OPERATION);
}

TEST(Instances, DoNotSeeEachOther) {
    char dir[] = "/tmp/qvhw-binder-other-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    pid_t other = android::hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, dir);
    ASSERT_GT(other, 0);
    pid_t peer = spawnPeer({"serve", "only-here"});
    std::string out;
    EXPECT_TRUE(eventually([&] { return runPeer({"check", "only-here"}, &out) == 0; }));
    EXPECT_EQ(runPeer({"check", "only-here"}, &out, {}, dir), 3);
    killPeer(peer);
    android::hostbinder::stopServiceManager(other);
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setUpInstance();
    return RUN_ALL_TESTS();
}
