// A hostile local process against the transport: what it sends is crafted byte by byte,
// and each attack is followed by the state it must leave behind (the peer answers, its
// tables, descriptors and memory back where they were).
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Transport.h"
#include "../Wire.h"
#include "BinderTestEnv.h"
#include "ContextManager.h"
#include "RawClient.h"
#include "ResidentSize.h"
#include "TestPeer.h"

using namespace android;
using namespace android::hostbinder;
using namespace qvhwtest;

namespace {

int fdCount(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n - 2;
}

std::vector<std::string> binderFolder() {
    std::vector<std::string> names;
    DIR* d = opendir((instance() + "/binder").c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

PeerStats statsOf(const sp<IBinder>& peer) {
    Parcel data, reply;
    PeerStats s;
    EXPECT_EQ(peer->transact(kStats, data, &reply), OK);
    s.exported = reply.readInt32();
    s.peers = reply.readInt32();
    s.proxies = reply.readInt32();
    s.fds = reply.readInt32();
    s.rssKb = reply.readInt64();
    s.inFlight = reply.readInt64();
    s.onewayInFlight = reply.readInt64();
    return s;
}

struct Counted : BBinder {
    explicit Counted(std::atomic<int>* alive) : mAlive(alive) { ++*mAlive; }
    ~Counted() override { --*mAlive; }
    std::atomic<int>* mAlive;
};

// Ends a peer however the test ends: one left running would keep the test's output open.
struct PeerGuard {
    pid_t pid;
    ~PeerGuard() { killPeer(pid); }
};

const std::vector<std::string> kAsShell = {"setpriv", "--reuid=2000", "--regid=2000",
                                           "--clear-groups"};

class Hostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ProcessState::self()->startThreadPool();
        sPeerPid = spawnPeer({"serve", "victim"});
        ASSERT_GT(sPeerPid, 0);
        sPeer = defaultServiceManager()->getService(String16("victim"));
        ASSERT_NE(sPeer, nullptr);
    }
    static void TearDownTestSuite() {
        sPeer.clear();
        killPeer(sPeerPid);
    }

    static PeerStats stats() { return statsOf(sPeer); }
    // Waits until the peer's tables and descriptors are back to |before|, and its memory
    // within |rssSlackKb| of it.
    static ::testing::AssertionResult settlesAt(const PeerStats& before, int64_t rssSlackKb) {
        PeerStats now;
        const bool settled = eventually([&] {
            now = stats();
            return now.exported == before.exported && now.peers == before.peers &&
                   now.proxies == before.proxies && now.fds == before.fds &&
                   (!qvhwtest::residentSizeMeaningful() || now.rssKb <= before.rssKb + rssSlackKb);
        });
        if (settled) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "exported " << before.exported << "->" << now.exported << ", peers "
               << before.peers << "->" << now.peers << ", proxies " << before.proxies << "->"
               << now.proxies << ", fds " << before.fds << "->" << now.fds << ", rss "
               << before.rssKb << "->" << now.rssKb << " kB";
    }

    static pid_t sPeerPid;
    static sp<IBinder> sPeer;
};

pid_t Hostile::sPeerPid = -1;
sp<IBinder> Hostile::sPeer;

// Binder records that name objects nobody sent: other processes' (made up), the
// receiver's own (never exported), the service manager's. Each costs the receiver
// nothing once the message is gone.
TEST_F(Hostile, ForgedRecordsLeaveNothingBehind) {
    RawClient raw;
    ASSERT_TRUE(raw.ok());
    WireObject victim;
    ASSERT_TRUE(raw.lookUp("victim", &victim));
    ASSERT_TRUE(raw.linkTo(victim.owner));
    // The level includes the link and the channel: a call answered on the channel shows
    // that the victim has taken it.
    {
        Parcel ping;
        InMessage in;
        ASSERT_EQ(
                RawClient::call(raw.channel(), victim.id, IBinder::PING_TRANSACTION, ping, {}, &in),
                OK);
    }
    const PeerStats before = stats();

    const struct {
        const char* name;
        std::function<WireObject(size_t)> record;
        size_t perMessage;
        size_t messages;
    } cases[] = {
            {"made-up processes",
             [](size_t i) {
                 return WireObject{0, kObjectBinder, 0x1234567800000000ull + i % 64, i};
             },
             4000, 4},
            {"the receiver's own objects, never exported",
             [&](size_t i) {
                 return WireObject{0, kObjectBinder, victim.owner, 0xdead0000 + i};
             },
             4000, 4},
            {"the service manager's objects",
             [](size_t i) {
                 return WireObject{0, kObjectBinder, kContextManagerNumber, i + 1};
             },
             4000, 2},
            // A million records of one made-up object: the receiver's table stays one entry.
            {"one object a million times",
             [](size_t) {
                 return WireObject{0, kObjectBinder, 0x77, 0x1};
             },
             4000, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t m = 0; m < c.messages; m++) {
            Parcel data;
            std::vector<WireObject> records;
            for (size_t i = 0; i < c.perMessage; i++) {
                WireObject rec = c.record(m * c.perMessage + i);
                rec.offset = uint32_t(data.dataSize());
                records.push_back(rec);
                for (int w = 0; w < 6; w++) data.writeInt32(0);
            }
            InMessage in;
            ASSERT_EQ(RawClient::call(raw.channel(), victim.id, kEcho, data, records, &in), OK);
        }
        EXPECT_EQ(sPeer->pingBinder(), OK);
        EXPECT_TRUE(settlesAt(before, 4096));
    }
}

// The service manager exports nothing but its context object: a record naming any other
// object of it is made up, and a callback registered with one (as uid 2000) is not held
// for a death that never comes: it reads as a bad object.
TEST_F(Hostile, MadeUpObjectsOfTheServiceManagerAreBadObjects) {
    if (geteuid() != 0) GTEST_SKIP() << "running the attacker as uid 2000 needs root";
    const PeerStats before = stats();
    for (const char* id : {"7", "ffffffffffffffff"}) {
        std::string out;
        ASSERT_EQ(runPeer({"holdforged", "victim", "0", id}, &out, kAsShell), 0) << out;
        EXPECT_EQ(atoi(out.c_str()), int(BAD_TYPE)) << "object " << id;
    }
    EXPECT_TRUE(settlesAt(before, 1024));
}

// A registration whose binder names a process that does not exist is refused, and the
// service manager keeps nothing of it.
TEST_F(Hostile, ForgedServiceIsNotRegistered) {
    RawClient raw;
    ASSERT_TRUE(raw.ok());
    const int smFds = fdCount(serviceManagerPid());
    for (int i = 0; i < 100; i++) {
        Parcel data;
        data.writeInterfaceToken(String16("android.os.IServiceManager"));
        data.writeString16(String16("forged"));
        const uint32_t offset = uint32_t(data.dataSize());
        for (int w = 0; w < 6; w++) data.writeInt32(0);
        data.writeInt32(0);
        data.writeInt32(8);
        const WireObject rec{offset, kObjectBinder, 0x5151000000000000ull + uint64_t(i), 7};
        InMessage in;
        RawClient::call(raw.channelToServiceManager(), kContextObjectId,
                        IServiceManager::ADD_SERVICE_TRANSACTION, data, {rec}, &in);
    }
    EXPECT_EQ(defaultServiceManager()->checkService(String16("forged")), nullptr);
    EXPECT_LE(fdCount(serviceManagerPid()), smFds + 2);
}

// Channels cost the receiver a descriptor each: one process gets a fixed number, and
// they are all given back when it goes.
TEST_F(Hostile, ChannelsAreBoundedAndFreedWithTheirProcess) {
    const PeerStats before = stats();
    {
        RawClient raw;
        ASSERT_TRUE(raw.ok());
        WireObject victim;
        ASSERT_TRUE(raw.lookUp("victim", &victim));
        ASSERT_TRUE(raw.linkTo(victim.owner));
        std::vector<int> channels;
        for (int i = 0; i < 500; i++) channels.push_back(RawClient::openChannel(raw.link()));
        // The last channels were refused: a call on one finds it closed.
        Parcel data;
        InMessage in;
        EXPECT_NE(RawClient::call(channels.back(), victim.id, IBinder::PING_TRANSACTION, data, {},
                                  &in),
                  OK);
        EXPECT_EQ(sPeer->pingBinder(), OK);
        EXPECT_LE(stats().fds, before.fds + 70);
        for (int fd : channels) close(fd);
    }
    EXPECT_TRUE(settlesAt(before, 1024));
}

// No local user can put a socket where processes look for each other, and one that
// holds the service manager's endpoint busy is refused alone.
TEST_F(Hostile, TheServiceManagerEndpointCannotBeTakenOrHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "running the attacker as uid 2000 needs root";
    EXPECT_EQ(binderFolder(), std::vector<std::string>{kServiceManagerName});
    const std::vector<std::string> asShell = {"setpriv", "--reuid=2000", "--regid=2000",
                                              "--clear-groups"};
    std::string out;
    EXPECT_NE(runPeer({"hog", "1", instance() + "/binder/1234.fake"}, &out, asShell), 0)
            << "uid 2000 made a file in the binder folder";

    // The hog asks for more links than one uid may hold: the service manager refuses the
    // rest at once, and holds two descriptors for each it took (the link and the
    // process's pidfd).
    const int smFdsBefore = fdCount(serviceManagerPid());
    const std::string count = "/tmp/qvhw-hog-" + std::to_string(getpid()) + ".count";
    unlink(count.c_str());
    const size_t cap = ContextManager::kMaxLinksPerUid;
    pid_t hog = spawnPeer({"hog", std::to_string(cap + 200), count}, asShell);
    ASSERT_GT(hog, 0);
    int held = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream f(count);
        return bool(f >> held) && held > 0;
    }));
    EXPECT_EQ(held, int(cap));
    // Everyone else still reaches the service manager and the services; one more process
    // of the hog's uid is told no at once and does not wait for the service manager.
    EXPECT_EQ(runPeer({"check", "victim"}, &out), 0);
    const auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(runPeer({"check", "victim"}, &out, asShell), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(3));
    EXPECT_EQ(sPeer->pingBinder(), OK);
    EXPECT_LE(fdCount(serviceManagerPid()), smFdsBefore + 2 * int(cap) + 8);
    killPeer(hog);
    unlink(count.c_str());
    EXPECT_TRUE(eventually([&] { return fdCount(serviceManagerPid()) <= smFdsBefore; }));
}

// Channels to the service manager count against their opener's uid, whatever process
// numbers it spreads them over: 150 processes of one uid, 60 channels each, get no more
// than the uid's share (every process's channels were each under their own cap, and
// together took the service manager to its descriptor limit).
TEST_F(Hostile, ChannelsAreBoundedPerUid) {
    const int smFds = fdCount(serviceManagerPid());
    constexpr int kProcesses = 150;
    constexpr int kChannels = 60;
    int answered = 0;
    {
        std::vector<std::unique_ptr<RawClient>> raws;
        std::vector<int> channels;
        for (int i = 0; i < kProcesses; i++) {
            raws.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(raws.back()->ok());
            for (int c = 0; c < kChannels; c++) {
                channels.push_back(RawClient::openChannel(raws.back()->context()));
            }
        }
        // A channel the service manager took answers; a refused one is closed.
        for (int fd : channels) {
            Parcel data;
            data.writeInterfaceToken(String16("android.os.IServiceManager"));
            data.writeString16(String16("victim"));
            InMessage in;
            answered += RawClient::call(fd, kContextObjectId,
                                        IServiceManager::CHECK_SERVICE_TRANSACTION, data, {},
                                        &in) == OK;
        }
        EXPECT_LE(answered, int(ProcessTransport::kMaxChannelsPerUid));
        EXPECT_GT(answered, 0);
        EXPECT_NE(defaultServiceManager()->checkService(String16("victim")), nullptr);
        for (int fd : channels) close(fd);
    }
    EXPECT_TRUE(eventually([&] { return fdCount(serviceManagerPid()) <= smFds + 2; }))
            << fdCount(serviceManagerPid()) << " descriptors, " << smFds << " before";
}

// A process asks for a link to the same process again and again: it gets one, and the
// target holds one link for it (a second link each time cost the target a descriptor,
// until its messages arrived without their descriptors).
TEST_F(Hostile, ARepeatedIntroductionIsRefused) {
    const PeerStats before = stats();
    {
        RawClient raw;
        ASSERT_TRUE(raw.ok());
        WireObject victim;
        ASSERT_TRUE(raw.lookUp("victim", &victim));
        std::vector<int> links;
        for (int i = 0; i < 2000; i++) links.push_back(raw.introduce(victim.owner));
        EXPECT_GE(links[0], 0);
        EXPECT_EQ(std::count_if(links.begin(), links.end(), [](int fd) { return fd >= 0; }), 1);
        EXPECT_EQ(sPeer->pingBinder(), OK);
        EXPECT_LE(stats().fds, before.fds + 2);
        for (int fd : links) {
            if (fd >= 0) close(fd);
        }
    }
    EXPECT_TRUE(settlesAt(before, 1024));
    // The names stay with their holders.
    EXPECT_NE(defaultServiceManager()->checkService(String16("victim")), nullptr);
}

// 300 processes started at once all reach the same service, even one that is slow to
// read its link to the service manager (here: one whose pool has not started): the
// service manager's hand-off of each new link waits for room on the target's link,
// instead of failing the client's call once 10 are waiting there.
TEST(Limits, ABurstOfNewClientsIsAllAnswered) {
    constexpr int kClients = 300;
    pid_t slow = spawnPeer({"late", "burst"});
    ASSERT_GT(slow, 0);
    ASSERT_NE(defaultServiceManager()->getService(String16("burst")), nullptr);
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(spawnPeer({"caller", "burst"}));
    // Every client is in its call, waiting for the reply, or has given up (a failure).
    auto inCall = [](pid_t pid) {
        std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        return bool(sc >> nr) && nr == SYS_recvmsg;
    };
    int exited = 0;
    EXPECT_TRUE(waitUntil(
            [&] {
                exited = 0;
                int waiting = 0;
                for (pid_t c : clients) {
                    if (waitpid(c, nullptr, WNOHANG) == c || kill(c, 0) != 0) {
                        exited++;
                    } else {
                        waiting += inCall(c);
                    }
                }
                return exited > 0 || waiting == kClients;
            },
            std::chrono::seconds(30)));
    EXPECT_EQ(exited, 0) << "clients that gave up before the service started";
    kill(slow, SIGUSR1);
    int answered = 0;
    for (pid_t c : clients) {
        int status = 0;
        if (waitpid(c, &status, 0) == c && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            answered++;
        }
    }
    EXPECT_EQ(answered, kClients);
    killPeer(slow);
}

// An object handed to another process lives while that process holds it, and no longer.
TEST_F(Hostile, ObjectsAreFreedWhenTheLastRemoteReferenceGoes) {
    std::atomic<int> alive{0};
    const struct {
        const char* name;
        bool killHolder;
    } cases[] = {{"the holder lets go", false}, {"the holder dies", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("holder-") + (c.killHolder ? "dies" : "lets-go");
        pid_t holderPid = spawnPeer({"serve", name});
        sp<IBinder> holder = defaultServiceManager()->getService(String16(name.c_str()));
        ASSERT_NE(holder, nullptr);
        {
            sp<IBinder> object = new Counted(&alive);
            for (int i = 0; i < 3; i++) {  // three references from three records
                Parcel data, reply;
                data.writeStrongBinder(object);
                ASSERT_EQ(holder->transact(kHold, data, &reply), OK);
            }
        }
        EXPECT_EQ(alive.load(), 1) << "freed while another process holds it";
        if (c.killHolder) {
            killPeer(holderPid);
        } else {
            Parcel data, reply;
            ASSERT_EQ(holder->transact(kDrop, data, &reply), OK);
        }
        EXPECT_TRUE(eventually([&] { return alive.load() == 0; }));
        EXPECT_TRUE(eventually([] { return ProcessTransport::get().exportedObjectCount() == 0; }));
        holder.clear();
        if (!c.killHolder) killPeer(holderPid);
    }
}

// Hand-made senders (uid 2000) of one-way calls whose handler never returns: one that
// ignores every limit has its calls past half of the receiver's buffer refused, so
// two-way calls keep the other half; while one within the limit holds that half, what a
// refused transaction carried is given back.
TEST(Limits, OnewayCallsTakeHalfTheBufferAndRefusedCallsGiveBackTheirReferences) {
    if (geteuid() != 0) GTEST_SKIP() << "running the attacker as uid 2000 needs root";
    ProcessState::self()->startThreadPool();
    const PeerGuard victimPeer{spawnPeer({"serve", "halved"})};
    sp<IBinder> victim = defaultServiceManager()->getService(String16("halved"));
    ASSERT_NE(victim, nullptr);
    // Eight such calls all but fill the one-way half, sixteen the whole buffer.
    constexpr int kBytes = 65000;
    const std::string sentFile = "/tmp/qvhw-onewayhog-" + std::to_string(getpid());
    auto hog = [&](int calls) {
        unlink(sentFile.c_str());
        pid_t pid = spawnPeer(
                {"onewayhog", "halved", std::to_string(calls), std::to_string(kBytes), sentFile},
                kAsShell);
        int sent = 0;
        EXPECT_TRUE(eventually([&] {
            std::ifstream f(sentFile);
            return bool(f >> sent);
        }));
        return pid;
    };
    auto echo = [&](size_t bytes) {
        Parcel data, reply;
        data.writeInt32(1);
        data.writeString16(String16(std::string(bytes / 2, 'x').c_str()));
        return victim->transact(kEcho, data, &reply);
    };

    {
        const PeerGuard flood{hog(16)};
        for (int i = 0; i < 20; i++) ASSERT_EQ(echo(200 * 1024), OK) << "call " << i;
        EXPECT_LE(statsOf(victim).onewayInFlight, int64_t(kMaxOnewayInFlight));
    }

    const PeerGuard holder{hog(8)};
    ASSERT_TRUE(eventually([&] { return statsOf(victim).onewayInFlight == 8 * int64_t(kBytes); }));
    EXPECT_EQ(echo(200 * 1024), OK);
    std::atomic<int> alive{0};
    {
        // A one-way call that finds the half full is refused.
        Parcel made, obj;
        ASSERT_EQ(victim->transact(kNewObject, made, &obj), OK);
        sp<IBinder> recorder = obj.readStrongBinder();
        ASSERT_NE(recorder, nullptr);
        {
            Parcel data;
            data.writeInt32(1);
            data.writeInt32(0);
            data.writeStrongBinder(new Counted(&alive));
            for (int w = 0; w < 256; w++) data.writeInt32(0);
            recorder->transact(kRecord, data, nullptr, IBinder::FLAG_ONEWAY);
        }
        EXPECT_TRUE(eventually([&] { return alive.load() == 0; }))
                << "the refused one-way call's object is still held";
    }
    // A two-way call that finds the rest taken by another process's long call is refused.
    // (Not one of this process's: while it has calls out there, releases to it wait.)
    const PeerGuard sleeper{spawnPeer({"sleep", "halved", "60000", std::to_string(500 * 1024)})};
    EXPECT_TRUE(eventually(
            [&] { return statsOf(victim).inFlight >= int64_t(8 * kBytes + 500 * 1024); }));
    {
        Parcel data, reply;
        data.writeStrongBinder(new Counted(&alive));
        data.write(std::vector<uint8_t>(32 * 1024, 0).data(), 32 * 1024);
        EXPECT_EQ(victim->transact(kReturnBinder, data, &reply), FAILED_TRANSACTION);
    }
    EXPECT_TRUE(eventually([&] { return alive.load() == 0; }))
            << "the refused call's object is still held";
    unlink(sentFile.c_str());
}

// A sender's own one-way calls beyond half of the receiver's buffer are refused before
// they leave: no call reported OK is dropped.
TEST(Limits, OnewayCallsBeyondTheHalfAreRefusedToTheirSender) {
    // The pool reads the receiver's reports of calls done.
    ProcessState::self()->startThreadPool();
    const PeerGuard victimPeer{spawnPeer({"serve", "oneway-full"})};
    sp<IBinder> victim = defaultServiceManager()->getService(String16("oneway-full"));
    ASSERT_NE(victim, nullptr);
    Parcel made, obj;
    ASSERT_EQ(victim->transact(kNewObject, made, &obj), OK);
    sp<IBinder> blocker = obj.readStrongBinder();
    ASSERT_NE(blocker, nullptr);
    constexpr size_t kBytes = 200 * 1024;  // in a memory file
    std::vector<status_t> results;
    for (int i = 0; i < 6; i++) {
        Parcel data;
        data.write(std::vector<uint8_t>(kBytes, 0).data(), kBytes);
        results.push_back(blocker->transact(kBlock, data, nullptr, IBinder::FLAG_ONEWAY));
    }
    const std::vector<status_t> expected = {
            OK, OK, FAILED_TRANSACTION, FAILED_TRANSACTION, FAILED_TRANSACTION, FAILED_TRANSACTION};
    EXPECT_EQ(results, expected);
    // Every call told OK is held by the receiver.
    EXPECT_TRUE(eventually([&] { return statsOf(victim).onewayInFlight == 2 * int64_t(kBytes); }))
            << statsOf(victim).onewayInFlight;
}

// A process serves its objects only once its pool runs: a caller meanwhile waits.
TEST(Pool, CallsWaitUntilTheOwnerStartsItsPool) {
    pid_t late = spawnPeer({"late", "late"});
    ASSERT_GT(late, 0);
    sp<IBinder> b = defaultServiceManager()->getService(String16("late"));
    ASSERT_NE(b, nullptr);
    // Linked before the call, so that the only wait left in it is for the reply.
    struct Quiet : IBinder::DeathRecipient {
        void binderDied(const wp<IBinder>&) override {}
    };
    sp<Quiet> quiet = new Quiet();
    ASSERT_EQ(b->linkToDeath(quiet), OK);
    std::atomic<pid_t> callerTid{0};
    std::atomic<int32_t> started{-1};
    std::thread caller([&] {
        callerTid = pid_t(syscall(SYS_gettid));
        Parcel data, reply;
        if (b->transact(kPoolStarted, data, &reply) == OK) started = reply.readInt32();
    });
    // The call is out and waiting for its reply (or, if it was served at once, done).
    ASSERT_TRUE(eventually([&] {
        if (started != -1) return true;
        if (callerTid == 0) return false;
        std::ifstream sc("/proc/self/task/" + std::to_string(callerTid.load()) + "/syscall");
        long nr = -1;
        return bool(sc >> nr) && nr == SYS_recvmsg;
    }));
    kill(late, SIGUSR1);
    caller.join();
    EXPECT_EQ(started.load(), 1) << "served before the owner started its pool";
    killPeer(late);
}

// The board's transaction buffer: 1 MB less 8 KB for everything in flight.
TEST(Limits, ParcelsUpToTheBoardsBufferGoThrough) {
    pid_t peer = spawnPeer({"serve", "big"});
    sp<IBinder> b = defaultServiceManager()->getService(String16("big"));
    ASSERT_NE(b, nullptr);
    const struct {
        size_t bytes;
        status_t expected;
    } cases[] = {{4096, OK}, {64 * 1024, OK}, {1000 * 1024, OK}, {1024 * 1024, FAILED_TRANSACTION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Parcel data, reply;
        data.writeInt32(int32_t(c.bytes));
        data.writeString16(String16(std::string(c.bytes / 2 - 16, 'x').c_str()));
        ASSERT_EQ(b->transact(kEcho, data, &reply), c.expected);
        if (c.expected == OK) {
            EXPECT_EQ(reply.readInt32(), int32_t(c.bytes));
            EXPECT_EQ(reply.readString16().size(), c.bytes / 2 - 16);
        }
    }
    killPeer(peer);
}

// A thread's large calls travel in one memory file, written again for each: each call
// carries exactly its own bytes, a shorter one none of the longer one's before it.
TEST(Limits, LargeCallsInARowCarryTheirOwnBytes) {
    const PeerGuard peer{spawnPeer({"serve", "large-in-a-row"})};
    sp<IBinder> b = defaultServiceManager()->getService(String16("large-in-a-row"));
    ASSERT_NE(b, nullptr);
    const struct {
        char fill;
        size_t chars;
    } cases[] = {{'a', 300 * 1024}, {'b', 40 * 1024}, {'c', 200 * 1024}, {'d', 450 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        const String16 sent(std::string(c.chars, c.fill).c_str());
        Parcel data, reply;
        data.writeInt32(int32_t(c.chars));
        data.writeString16(sent);
        ASSERT_EQ(b->transact(kEcho, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), int32_t(c.chars));
        EXPECT_TRUE(reply.readString16() == sent);
        EXPECT_EQ(reply.dataAvail(), 0u);
    }
}

// Processes killed in the middle of calls leave no file, descriptor or entry behind.
TEST_F(Hostile, KilledCallersLeaveNothingBehind) {
    const PeerStats before = stats();
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> callers;
        for (int i = 0; i < 10; i++) callers.push_back(spawnPeer({"sleep", "victim"}));
        // Each is inside its call once the peer has its channel.
        ASSERT_TRUE(eventually([&] { return stats().fds >= before.fds + 10; }));
        for (pid_t c : callers) kill(c, SIGKILL);
        for (pid_t c : callers) waitpid(c, nullptr, 0);
        EXPECT_EQ(binderFolder(), std::vector<std::string>{kServiceManagerName});
    }
    EXPECT_TRUE(settlesAt(before, 2048));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setUpInstance();
    return RUN_ALL_TESTS();
}
