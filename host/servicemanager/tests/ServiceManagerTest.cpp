// The service manager process: add, replace, check, waiting get, list order, refusals,
// and services whose process died.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "BinderTestEnv.h"
#include "ServiceManager.h"

using namespace android;
using namespace qvhwtest;

namespace {

// Exercises the service manager through defaultServiceManager(), using binders of this process and
// peers started with spawnPeer(). The tests share one registry, so each uses names of its own and
// judges the list by single names or by its front. What a peer does shows up with a delay, so
// those results are waited for. The uid rules are also checked directly through the static
// functions of ServiceManager.
std::vector<std::string> names(const Vector<String16>& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); i++) out.push_back(String8(list[i]).string());
    return out;
}

// Goes by the list alone, so it can tell whether a name is registered without resolving its
// binder.
bool listed(const std::string& name) {
    auto all = names(defaultServiceManager()->listServices());
    return std::find(all.begin(), all.end(), name) != all.end();
}

TEST(AddService, NameLengthAndBinderAreChecked) {
    // The accepted range is probed at its edges: 0 characters refused, 127 accepted, 128 refused.
    // The last row has a valid name, so only the null binder can cause its refusal.
    struct {
        std::string name;
        bool withBinder;
        status_t expected;
    } cases[] = {
            {"", true, PERMISSION_DENIED},
            {std::string(127, 'a'), true, OK},
            {std::string(128, 'b'), true, PERMISSION_DENIED},
            {"no.binder", false, PERMISSION_DENIED},
    };
    for (const auto& c : cases) {
        sp<IBinder> b = c.withBinder ? sp<IBinder>(new BBinder()) : nullptr;
        EXPECT_EQ(defaultServiceManager()->addService(String16(c.name.c_str()), b), c.expected)
                << c.name.size() << " characters";
        // The list must agree with the status, so that a refusal leaves no entry behind.
        EXPECT_EQ(listed(c.name), c.expected == OK) << c.name.size() << " characters";
    }
}

TEST(AddService, AddingANameAgainReplacesIt) {
    sp<IBinder> first = new BBinder();
    sp<IBinder> second = new BBinder();
    ASSERT_EQ(defaultServiceManager()->addService(String16("replaced"), first), OK);
    ASSERT_EQ(defaultServiceManager()->addService(String16("replaced"), second), OK);
    // Our own objects come back from the service manager as themselves.
    EXPECT_EQ(defaultServiceManager()->checkService(String16("replaced")), second);
    auto all = names(defaultServiceManager()->listServices());
    // Looking the name up would not reveal a leftover older entry; counting it in the list does.
    EXPECT_EQ(std::count(all.begin(), all.end(), "replaced"), 1);
}

// Registration order is the reverse of the expected list: critical.only goes in last and must come
// out first. Only the first four places are compared, as names from earlier tests may follow.
TEST(ListServices, NewestFirstAndFilteredByDumpPriority) {
    for (const char* n : {"order.1", "order.2", "order.3"}) {
        ASSERT_EQ(defaultServiceManager()->addService(String16(n), new BBinder()), OK);
    }
    ASSERT_EQ(defaultServiceManager()->addService(String16("critical.only"), new BBinder(), false,
                                                  IServiceManager::DUMP_FLAG_PRIORITY_CRITICAL),
              OK);
    auto all = names(defaultServiceManager()->listServices());
    // Guards the iterator range below, which needs at least four elements.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
              (std::vector<std::string>{"critical.only", "order.3", "order.2", "order.1"}));
    // The masks are matched bit by bit, so an entry added as critical must be missing from a list
    // asked for high only.
    auto high =
            names(defaultServiceManager()->listServices(IServiceManager::DUMP_FLAG_PRIORITY_HIGH));
    EXPECT_EQ(std::count(high.begin(), high.end(), "critical.only"), 0);
    auto def = names(
            defaultServiceManager()->listServices(IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT));
    EXPECT_EQ(std::count(def.begin(), def.end(), "order.1"), 1);
}

TEST(GetService, CheckDoesNotWaitGetWaitsForALateService) {
    EXPECT_EQ(defaultServiceManager()->checkService(String16("late")), nullptr);
    pid_t peer = -1;
    std::thread starter([&] {
        // Holds the peer back so that getService() is already waiting when the name appears.
        sleepMs(300);
        peer = spawnPeer({"serve", "late"});
    });
    sp<IBinder> b = defaultServiceManager()->getService(String16("late"));
    // The join has to precede killPeer(), because the thread assigns peer.
    starter.join();
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
        EXPECT_EQ(b->pingBinder(), OK);
    }
    killPeer(peer);
}

TEST(GetService, ServiceWhoseProcessDiedNoLongerResolves) {
    pid_t peer = spawnPeer({"serve", "dying"});
    // The service must be seen alive first, or the null expected after the kill could simply mean
    // that it never registered.
    ASSERT_TRUE(eventually(
            [] { return defaultServiceManager()->checkService(String16("dying")) != nullptr; }));
    killPeer(peer);
    EXPECT_TRUE(eventually(
            [] { return defaultServiceManager()->checkService(String16("dying")) == nullptr; }));
    // The platform keeps the name listed.
    EXPECT_TRUE(listed("dying"));
}

// Rows sit on both sides of the limits: 9999 may register and 10000 may not, 98999 is not isolated
// and 99000 is. The larger uids show that the user part is ignored, as 110005 % 100000 = 10005.
TEST(AddService, AppUidsMayNotRegister) {
    struct {
        uid_t uid;
        bool may;
    } cases[] = {{0, true},      {1000, true},   {2000, true},    {9999, true},
                 {10000, false}, {10123, false}, {110005, false}, {199500, false}};
    for (const auto& c : cases) EXPECT_EQ(ServiceManager::canRegister(c.uid), c.may) << c.uid;
    struct {
        uid_t uid;
        bool isolated;
    } iso[] = {{98999, false}, {99000, true}, {99999, true}, {199500, true}, {2000, false}};
    for (const auto& c : iso) EXPECT_EQ(ServiceManager::isIsolated(c.uid), c.isolated) << c.uid;

    // Placed after the tables so that those still run without root.
    if (geteuid() != 0) GTEST_SKIP() << "running a peer as an app uid needs root";
    std::string out;
    EXPECT_EQ(runPeer({"serve", "from.app"}, &out,
                      {"setpriv", "--reuid=10001", "--regid=10001", "--clear-groups"}),
              1);
    EXPECT_FALSE(listed("from.app"));
}

}  // namespace

// The instance is set up before ProcessState is first used and before any test asks for the
// service manager.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setUpInstance();
    ProcessState::self()->startThreadPool();
    return RUN_ALL_TESTS();
}
