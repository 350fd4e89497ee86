// The object table in one process, driven through its own entry points: records read
// into proxies, deaths of their owners, the releases that follow. No other process and
// no pool run here, so each case sets up exactly the order of events it is about.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../Transport.h"
#include "../Wire.h"

namespace android {
namespace hostbinder {

struct ObjectTableAccess {
    static constexpr ProcessNumber kSelf = 0x10000001;

    static ProcessTransport& t() { return ProcessTransport::get(); }

    static void becomeProcess() {
        std::lock_guard<std::mutex> l(t().mLock);
        t().mSelf = kSelf;
        t().mHaveNumber = true;
    }

    // Reads a message whose records name |ids| of process |owner|, as a transaction from
    // a peer is read, and answers the binders it carried.
    static std::vector<sp<IBinder>> receive(ProcessNumber owner, const std::vector<uint64_t>& ids) {
        std::vector<uint8_t> data(ids.size() * 24, 0);
        std::vector<WireObject> records;
        for (size_t i = 0; i < ids.size(); i++) {
            records.push_back(WireObject{uint32_t(i * 24), kObjectBinder, owner, ids[i]});
        }
        InMessage in;
        in.header.magic = kWireMagic;
        in.header.kind = kTransaction;
        in.header.dataSize = uint32_t(data.size());
        in.header.objectCount = uint32_t(records.size());
        in.data = data.data();
        in.objects = records.data();
        Parcel parcel;
        EXPECT_EQ(t().unflatten(in, &parcel), OK);
        std::vector<sp<IBinder>> binders;
        for (size_t i = 0; i < ids.size(); i++) {
            binders.push_back(HostParcelAccess::objectBinder(parcel, i));
        }
        return binders;
    }

    static std::shared_ptr<Peer> peer(ProcessNumber number) {
        std::lock_guard<std::mutex> l(t().mLock);
        return t().peerFor(number);
    }

    static void markDead(ProcessNumber number) { t().markDead(peer(number)); }

    // The link to |number| hung up: the process is dead, and a pool thread tells it.
    static void dies(ProcessNumber number) {
        markDead(number);
        deliverDeaths();
    }

    static void deliverDeaths() {
        ProcessTransport::Conn* deaths = nullptr;
        {
            std::lock_guard<std::mutex> l(t().mConnLock);
            for (ProcessTransport::Conn* c : t().mConns) {
                if (c->kind == ProcessTransport::ConnKind::kDeaths) deaths = c;
            }
        }
        ASSERT_NE(deaths, nullptr);
        t().deliverDeaths(deaths);
    }

    static bool knowsLive(ProcessNumber number) {
        std::lock_guard<std::mutex> l(t().mLock);
        auto it = t().mPeers.find(number);
        return it != t().mPeers.end() && !it->second->dead;
    }
};

namespace {

using A = ObjectTableAccess;

class ObjectTable : public ::testing::Test {
  protected:
    void SetUp() override { A::becomeProcess(); }
    // Each case names processes of its own.
    static ProcessNumber freshNumber() {
        static ProcessNumber next = 0x20000000;
        return ++next;
    }
};

// A record of a process already known dead (a callback still queued from a client that
// was killed, read after its death) reads as a dead proxy at once: no live entry for
// that number comes back, whether its other proxies still live or are long gone.
TEST_F(ObjectTable, RecordsOfADeadProcessReadAsDeadProxies) {
    const ProcessNumber victim = freshNumber();
    std::vector<sp<IBinder>> kept = A::receive(victim, {1});
    ASSERT_TRUE(kept[0]->isBinderAlive());
    A::dies(victim);
    ASSERT_FALSE(kept[0]->isBinderAlive());

    const struct {
        const char* name;
        bool dropOthers;
    } cases[] = {{"another proxy of it still held", false}, {"every proxy of it gone", true}};
    uint64_t id = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dropOthers) kept.clear();
        sp<IBinder> late = A::receive(victim, {id++})[0];
        ASSERT_NE(late, nullptr);
        EXPECT_FALSE(late->isBinderAlive());
        Parcel data, reply;
        EXPECT_EQ(late->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply), DEAD_OBJECT);
        EXPECT_FALSE(A::knowsLive(victim));
    }
}

// A proxy's destructor takes the table's lock. The table may hold the last reference
// to one only outside that lock: here other threads let go of proxies of a dead process
// while this one reads more records of it and marks it dead again, the two ways a
// promoted proxy used to be dropped under the lock. A drop there deadlocks the test.
TEST_F(ObjectTable, ProxiesLetGoOfMeanwhileAreNeverReleasedUnderTheLock) {
    constexpr int kRounds = 300;
    constexpr uint64_t kProxies = 64;
    for (int round = 0; round < kRounds; round++) {
        const ProcessNumber victim = freshNumber();
        std::vector<uint64_t> ids;
        for (uint64_t i = 1; i <= kProxies; i++) ids.push_back(i);
        std::vector<sp<IBinder>> held = A::receive(victim, ids);
        A::dies(victim);
        std::atomic<bool> go{false};
        std::thread dropper([&] {
            while (!go) {
            }
            for (sp<IBinder>& b : held) b.clear();
        });
        go = true;
        for (uint64_t i = 1; i <= kProxies; i++) {
            std::vector<sp<IBinder>> again = A::receive(victim, {i, kProxies + i});
            for (const sp<IBinder>& b : again) EXPECT_FALSE(b->isBinderAlive());
            A::markDead(victim);
        }
        dropper.join();
        A::deliverDeaths();
    }
}

}  // namespace
}  // namespace hostbinder
}  // namespace android
