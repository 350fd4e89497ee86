// The service manager process: add, replace, check, waiting get, list order, refusals,
// who may replace a name, a board's policy, the bounds on names, and names freed when
// their holder or their registrant dies.
#include <binder/Binder.h>
#include <binder/HostTesting.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "BinderTestEnv.h"
#include "ProcessWatch.h"
#include "ServiceManager.h"

using namespace android;
using namespace qvhwtest;

namespace {

// Tests the registry at two levels. The Registry test calls a ServiceManager object inside this
// process under assumed caller uids; the others go through defaultServiceManager(), partly with
// peer processes started under real uids. Those others share one registry, so they use names of
// their own and check counts or the front of the list instead of its total size. Peers register
// asynchronously and deaths are noticed asynchronously, so such results are polled for with
// eventually().
std::vector<std::string> names(const Vector<String16>& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); i++) out.push_back(String8(list[i]).string());
    return out;
}

bool listed(const std::string& name) {
    auto all = names(defaultServiceManager()->listServices());
    return std::find(all.begin(), all.end(), name) != all.end();
}

// The registry's rules, called in this process with each caller's identity: who may
// register, and who may take over a name that another uid holds.
TEST(Registry, WhoMayRegisterAndReplace) {
    const struct {
        const char* name;
        uid_t holder;  // -1: the name is free
        uid_t caller;
        status_t expected;
    } cases[] = {
            {"free name, system", uid_t(-1), 1000, OK},
            {"free name, shell", uid_t(-1), 2000, OK},
            {"free name, app", uid_t(-1), 10001, PERMISSION_DENIED},
            {"free name, app of another user", uid_t(-1), 110001, PERMISSION_DENIED},
            {"free name, isolated", uid_t(-1), 99001, PERMISSION_DENIED},
            {"the holder again", 1000, 1000, OK},
            {"root over anyone", 2000, 0, OK},
            {"shell over system", 1000, 2000, PERMISSION_DENIED},
            {"shell over root", 0, 2000, PERMISSION_DENIED},
            {"system over shell", 2000, 1000, PERMISSION_DENIED},
            {"another user's system", 1000, 101000, PERMISSION_DENIED},
    };
    sp<ServiceManager> registry = new ServiceManager();
    auto add = [&](const std::string& name, uid_t uid, const sp<IBinder>& binder) {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::descriptor);
        data.writeString16(String16(name.c_str()));
        data.writeStrongBinder(binder);
        data.writeInt32(0);
        data.writeInt32(IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
        hostbinder::ScopedCallingIdentity caller(uid, getpid());
        return registry->transact(IServiceManager::ADD_SERVICE_TRANSACTION, data, &reply);
    };
    auto holderOf = [&](const std::string& name) {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::descriptor);
        data.writeString16(String16(name.c_str()));
        hostbinder::ScopedCallingIdentity caller(0, getpid());
        registry->transact(IServiceManager::CHECK_SERVICE_TRANSACTION, data, &reply);
        return reply.readStrongBinder();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("rules.") + c.name;
        sp<IBinder> held = new BBinder();
        if (c.holder != uid_t(-1)) {
            ASSERT_EQ(add(name, c.holder, held), OK);
        }
        sp<IBinder> mine = new BBinder();
        EXPECT_EQ(add(name, c.caller, mine), c.expected);
        EXPECT_EQ(holderOf(name),
                  c.expected == OK ? mine : (c.holder == uid_t(-1) ? nullptr : held));
    }
}

// Calls a registry object in this process as |uid| of process |pid| would.
status_t addAs(const sp<ServiceManager>& registry, const std::string& name, uid_t uid, pid_t pid,
               const sp<IBinder>& binder = new BBinder()) {
    Parcel data, reply;
    data.writeInterfaceToken(IServiceManager::descriptor);
    data.writeString16(String16(name.c_str()));
    data.writeStrongBinder(binder);
    data.writeInt32(0);
    data.writeInt32(IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    hostbinder::ScopedCallingIdentity caller(uid, pid);
    return registry->transact(IServiceManager::ADD_SERVICE_TRANSACTION, data, &reply);
}

// The board's service_policy: qvhwd's names by the system user alone, nothing from the
// shell user or an app, root over everything.
TEST(Policy, TheBoardsFileDecidesWhoAddsWhichName) {
    std::string error;
    std::unique_ptr<Access> board = PolicyFileAccess::load(QVHW_DEMO_POLICY, &error);
    ASSERT_NE(board, nullptr) << error;
    sp<ServiceManager> registry = new ServiceManager(std::move(board));
    const struct {
        const char* name;
        uid_t uid;
        status_t expected;
    } cases[] = {
            {"com.qv.shell.IShellService", 2000, PERMISSION_DENIED},
            {"com.qv.shell.IShellService", 10001, PERMISSION_DENIED},
            {"com.qv.shell.IShellService", 1001, PERMISSION_DENIED},
            {"com.qv.shell.IShellService", 1000, OK},
            {"com.qv.rgbleds.IRgbLedsService", 1000, OK},
            {"com.qv.hardwareInfo.IHardwareInfoService", 1000, OK},
            {"radiokey_service", 1000, OK},
            {"radiokey_service", 2000, PERMISSION_DENIED},
            {"any.other.name", 1000, PERMISSION_DENIED},
            {"any.other.name", 2000, PERMISSION_DENIED},
            {"root.may", 0, OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addAs(registry, c.name, c.uid, getpid()), c.expected)
                << c.name << " by uid " << c.uid;
    }
}

TEST(Policy, RulesByNameAndPrefixAndMalformedLines) {
    std::string error;
    std::unique_ptr<PolicyFileAccess> access = PolicyFileAccess::parse(
            "# comment\n"
            "vendor.*  1000 1001\n"
            "vendor.only.system  system   # exact beats prefix\n"
            "\n"
            "dev.*  shell\n",
            "p", &error);
    ASSERT_NE(access, nullptr) << error;
    const struct {
        const char* name;
        uid_t uid;
        bool may;
    } cases[] = {
            {"vendor.a", 1000, true},
            {"vendor.a", 1001, true},
            {"vendor.a", 2000, false},
            {"vendor.only.system", 1001, false},
            {"vendor.only.system", 1000, true},
            {"dev.tool", 2000, true},
            {"dev.tool", 1000, false},
            {"other", 1000, false},
            {"other", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access->canAdd({getpid(), c.uid}, String16(c.name)), c.may)
                << c.name << " by uid " << c.uid;
    }
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
            {"a.name\n", "p:1: 'a.name' names no uid that may add it"},
            {"\nx 1000 nobody\n", "p:2: bad uid 'nobody' (a number, root, system or shell)"},
            {"a*b* 1000\n", "p:1: bad name 'a*b*' (a name, or a prefix ending in '*')"},
            {"x -1\n", "p:1: bad uid '-1' (a number, root, system or shell)"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(PolicyFileAccess::parse(b.text, "p", &error), nullptr) << b.text;
        EXPECT_EQ(error, b.error);
    }
}

// A uid that registers name after name is stopped at its share, and all uids together at
// the registry's; a refused name costs nothing, and others still register.
TEST(AddService, NamesAreBoundedPerUidAndInAll) {
    sp<ServiceManager> registry = new ServiceManager();
    const sp<IBinder> binder = new BBinder();
    size_t added = 0;
    for (uid_t uid = 1000; added < ServiceManager::kMaxNames; uid++) {
        for (size_t i = 0; i < ServiceManager::kMaxNamesPerUid; i++) {
            const std::string name = "n." + std::to_string(uid) + "." + std::to_string(i);
            ASSERT_EQ(addAs(registry, name, uid, getpid(), binder), OK) << name;
            added++;
        }
        EXPECT_EQ(addAs(registry, "n.one.more." + std::to_string(uid), uid, getpid(), binder),
                  PERMISSION_DENIED)
                << "uid " << uid << " past its share";
    }
    EXPECT_EQ(addAs(registry, "n.fresh.uid", 1999, getpid(), binder), PERMISSION_DENIED);
    // Replacing a name one holds takes nothing more.
    EXPECT_EQ(addAs(registry, "n.1000.0", 1000, getpid(), new BBinder()), OK);
    EXPECT_EQ(registry->nameCount(), ServiceManager::kMaxNames);
}

// A name goes when the process that registered it exits, even when the binder lives on
// in another process (here: this one, which registered a child's name).
TEST(AddService, ANameGoesWithItsRegistrant) {
    sp<ServiceManager> registry = new ServiceManager();
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        char byte;
        ssize_t ignored = read(hold[0], &byte, 1);  // until the test closes its end
        (void)ignored;
        _exit(0);
    }
    close(hold[0]);
    const sp<IBinder> kept = new BBinder();
    ASSERT_EQ(addAs(registry, "registrant.child", 1000, child, kept), OK);
    ASSERT_EQ(addAs(registry, "registrant.self", 1000, getpid(), kept), OK);
    EXPECT_EQ(registry->nameCount(), 2u);
    close(hold[1]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(eventually([&] { return registry->nameCount() == 1; }));
    // The name is free again for whoever may add it.
    EXPECT_EQ(addAs(registry, "registrant.child", 1000, getpid(), kept), OK);
}

// A process that has ended is not alive, though the watch has not reported it yet: its links
// have closed already, and a caller that saw it go must not be told that it lives on. The
// watch's thread is held in the report of a first exit while a second process ends.
TEST(ProcessWatch, AnEndedProcessIsNotAliveBeforeItsExitIsReported) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<pid_t> reported;
    bool release = false;
    ProcessWatch watch([&](pid_t pid) {
        std::unique_lock<std::mutex> l(lock);
        reported.push_back(pid);
        changed.notify_all();
        changed.wait(l, [&] { return release; });
    });
    // Lets the watch's thread go however the test ends, before the watch joins it.
    struct Release {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& release;
        ~Release() {
            std::lock_guard<std::mutex> l(lock);
            release = true;
            changed.notify_all();
        }
    } releaseAtEnd{lock, changed, release};
    auto child = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        return pid;
    };
    const pid_t first = child();
    const pid_t second = child();
    ASSERT_TRUE(watch.watch(first));
    ASSERT_TRUE(watch.watch(second));
    EXPECT_TRUE(watch.alive(first));
    EXPECT_TRUE(watch.alive(second));

    kill(first, SIGKILL);
    ASSERT_EQ(waitpid(first, nullptr, 0), first);
    {
        std::unique_lock<std::mutex> l(lock);
        ASSERT_TRUE(
                changed.wait_for(l, std::chrono::seconds(30), [&] { return !reported.empty(); }));
    }
    kill(second, SIGKILL);
    ASSERT_EQ(waitpid(second, nullptr, 0), second);
    EXPECT_FALSE(watch.alive(first));
    EXPECT_FALSE(watch.alive(second));
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(reported, std::vector<pid_t>{first});
}

TEST(AddService, NameLengthAndBinderAreChecked) {
    // Covers both sides of each length limit: 0 is refused, 127 accepted and 128 refused.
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
        // A refused name must not have entered the table either.
        EXPECT_EQ(listed(c.name), c.expected == OK) << c.name.size() << " characters";
    }
}

// Both calls come from this process and so from one uid, which canReplace() accepts. The count of
// 1 shows that the entry was overwritten and not added a second time.
TEST(AddService, AddingANameAgainReplacesIt) {
    sp<IBinder> first = new BBinder();
    sp<IBinder> second = new BBinder();
    ASSERT_EQ(defaultServiceManager()->addService(String16("replaced"), first), OK);
    ASSERT_EQ(defaultServiceManager()->addService(String16("replaced"), second), OK);
    // Our own objects come back from the service manager as themselves.
    EXPECT_EQ(defaultServiceManager()->checkService(String16("replaced")), second);
    auto all = names(defaultServiceManager()->listServices());
    EXPECT_EQ(std::count(all.begin(), all.end(), "replaced"), 1);
}

// New names are inserted at the front, so the last one added, critical.only, is listed first.
// Entries left by earlier tests come after these four, which is why only the front is compared.
TEST(ListServices, NewestFirstAndFilteredByDumpPriority) {
    for (const char* n : {"order.1", "order.2", "order.3"}) {
        ASSERT_EQ(defaultServiceManager()->addService(String16(n), new BBinder()), OK);
    }
    ASSERT_EQ(defaultServiceManager()->addService(String16("critical.only"), new BBinder(), false,
                                                  IServiceManager::DUMP_FLAG_PRIORITY_CRITICAL),
              OK);
    auto all = names(defaultServiceManager()->listServices());
    // Must be an assertion that stops the test, since all.begin() + 4 below is only valid with
    // four or more entries.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
              (std::vector<std::string>{"critical.only", "order.3", "order.2", "order.1"}));
    auto high =
            names(defaultServiceManager()->listServices(IServiceManager::DUMP_FLAG_PRIORITY_HIGH));
    EXPECT_EQ(std::count(high.begin(), high.end(), "critical.only"), 0);
    auto def = names(
            defaultServiceManager()->listServices(IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT));
    EXPECT_EQ(std::count(def.begin(), def.end(), "order.1"), 1);
}

// The first check proves that the name is still unknown, so the later getService() can succeed
// only by waiting for the peer.
TEST(GetService, CheckDoesNotWaitGetWaitsForALateService) {
    EXPECT_EQ(defaultServiceManager()->checkService(String16("late")), nullptr);
    pid_t peer = -1;
    std::thread starter([&] {
        // The delay gives getService() on the main thread time to start before the service exists.
        sleepMs(300);
        peer = spawnPeer({"serve", "late"});
    });
    sp<IBinder> b = defaultServiceManager()->getService(String16("late"));
    // peer is written by the thread and read by killPeer(), so the join must come first.
    starter.join();
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
        EXPECT_EQ(b->pingBinder(), OK);
    }
    killPeer(peer);
}

// Command prefix that starts a peer under another uid and gid. Dropping the supplementary groups
// keeps root's from being inherited. Switching to an arbitrary uid needs root, hence the skips in
// the tests that use it.
std::vector<std::string> asUid(uid_t uid) {
    const std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Waits until |name| resolves; the proxy it answers, or null after 5 s.
sp<IBinder> resolved(const std::string& name) {
    sp<IBinder> b;
    // b is captured by reference, so what is returned is the answer of the last attempt.
    eventually([&] {
        b = defaultServiceManager()->checkService(String16(name.c_str()));
        return b != nullptr;
    });
    return b;
}

TEST(AddService, OnlyTheHolderOrRootReplacesAName) {
    if (geteuid() != 0) GTEST_SKIP() << "running peers as other uids needs root";
    // Repeats the replacement rules with real processes, where the uid comes from the peer itself
    // and not from an assumed identity.
    struct {
        uid_t holder;
        uid_t replacer;
        bool replaced;
    } cases[] = {
            {1000, 2000, false},  // the shell user over a system service
            {0, 2000, false},     // ... or over root's
            {2000, 1001, false},
            {1001, 1000, false},  // system may not take the radio user's name either
            {1000, 1000, true},   // a holder restarting its service
            {2000, 0, true},      // root takes over any name
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.holder) + " held, " + std::to_string(c.replacer) +
                     " registers");
        const std::string name = "held." + std::to_string(i++);
        pid_t holder = spawnPeer({"serve", name}, asUid(c.holder));
        // Waiting here makes sure the holder is registered before the replacer starts; otherwise
        // the two would race for a free name.
        sp<IBinder> first = resolved(name);
        ASSERT_NE(first, nullptr);
        pid_t replacer = spawnPeer({"serve", name}, asUid(c.replacer));
        // A refused peer exits with 1; an accepted one serves and the name moves to it.
        int status = 0;
        // waitpid() with WNOHANG gives 0 while the replacer runs and its pid once it has exited.
        // Polling stops at that point, so status keeps the exit code.
        pid_t exited = 0;
        sp<IBinder> now;
        ASSERT_TRUE(eventually([&] {
            exited = waitpid(replacer, &status, WNOHANG);
            now = defaultServiceManager()->checkService(String16(name.c_str()));
            // Pointers can be compared because a process has one proxy per remote object while it
            // holds a reference, and first is held throughout.
            return exited == replacer || now != first;
        }));
        if (c.replaced) {
            EXPECT_NE(exited, replacer);
            ASSERT_NE(now, nullptr);
            EXPECT_NE(now, first);
            EXPECT_EQ(now->pingBinder(), OK);
        } else {
            ASSERT_EQ(exited, replacer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
            EXPECT_EQ(defaultServiceManager()->checkService(String16(name.c_str())), first);
        }
        killPeer(holder);
        // A refused replacer was already reaped by waitpid(), so its pid no longer belongs to this
        // test.
        if (exited != replacer) killPeer(replacer);
    }
}

// Uid 2000 may not replace a name held by 1000, so the second peer can register only if the entry
// was really removed.
TEST(AddService, ADeadHoldersNameIsFreed) {
    if (geteuid() != 0) GTEST_SKIP() << "running peers as other uids needs root";
    pid_t holder = spawnPeer({"serve", "freed"}, asUid(1000));
    ASSERT_NE(resolved("freed"), nullptr);
    killPeer(holder);
    // The death notice reaches the registry some time after the kill, so the result is polled for.
    EXPECT_TRUE(eventually([] { return !listed("freed"); }));
    EXPECT_EQ(defaultServiceManager()->checkService(String16("freed")), nullptr);
    // Another user may now take the name.
    pid_t next = spawnPeer({"serve", "freed"}, asUid(2000));
    sp<IBinder> b = resolved("freed");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pingBinder(), OK);
    killPeer(next);
}

TEST(AddService, AppUidsMayNotRegister) {
    struct {
        uid_t uid;
        bool may;
    } cases[] = {{0, true},      {1000, true},   {2000, true},    {9999, true},
                 {10000, false}, {10123, false}, {110005, false}, {199500, false}};
    for (const auto& c : cases) EXPECT_EQ(!Access::isAppUid(c.uid), c.may) << c.uid;
    struct {
        uid_t uid;
        bool isolated;
    } iso[] = {{98999, false}, {99000, true}, {99999, true}, {199500, true}, {2000, false}};
    for (const auto& c : iso) EXPECT_EQ(Access::isIsolated(c.uid), c.isolated) << c.uid;

    if (geteuid() != 0) GTEST_SKIP() << "running a peer as an app uid needs root";
    std::string out;
    EXPECT_EQ(runPeer({"serve", "from.app"}, &out,
                      {"setpriv", "--reuid=10001", "--regid=10001", "--clear-groups"}),
              1);
    EXPECT_FALSE(listed("from.app"));
}

}  // namespace

// The instance is set up before the first use of ProcessState. The thread pool lets this process
// take incoming binder calls while a test occupies the main thread.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setUpInstance();
    ProcessState::self()->startThreadPool();
    return RUN_ALL_TESTS();
}
