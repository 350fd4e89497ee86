// In-process tests of RadioKeyService against the simulated chip: set-up, events, registry, end.
#include <binder/IInterface.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <qvhw/LogCapture.h>
#include <radiokey.h>
#include <stdlib.h>
#include <unistd.h>
#include <utils/Looper.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SimChip.h"
#include "WaitUntil.h"
#include "radiokey/RadioKeyService.h"

namespace {

using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::RadioKeyService;
using Event = std::array<int32_t, 4>;

// A client's callback living in this process: the service calls it directly.
class Recorder : public android::BnInterface<IRadioKeyCallback> {
  public:
    android::binder::Status onClick(int32_t v1, int32_t v2, int32_t v3, int32_t rssi) override {
        std::lock_guard<std::mutex> guard(mLock);
        mEvents.push_back({v1, v2, v3, rssi});
        return android::binder::Status::ok();
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents;
    }

  private:
    std::mutex mLock;
    std::vector<Event> mEvents;
};

// A client binder in another process as the service sees it: its one-way calls are
// counted, and linkToDeath answers as that client's state makes the platform answer
// (DEAD_OBJECT once the client has died).
class RemoteClient : public android::IBinder {
  public:
    explicit RemoteClient(android::status_t link) : mLink(link) {}

    const android::String16& getInterfaceDescriptor() const override {
        return IRadioKeyCallback::descriptor;
    }
    bool isBinderAlive() const override { return mLink != android::DEAD_OBJECT; }
    android::status_t pingBinder() override {
        return isBinderAlive() ? android::OK : android::DEAD_OBJECT;
    }
    android::status_t dump(int, const android::Vector<android::String16>&) override {
        return android::OK;
    }
    android::status_t transact(uint32_t, const android::Parcel&, android::Parcel*,
                               uint32_t) override {
        ++mCalls;
        return pingBinder();
    }
    android::status_t linkToDeath(const android::sp<DeathRecipient>&, void*, uint32_t) override {
        return mLink;
    }
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>&, void*, uint32_t,
                                    android::wp<DeathRecipient>*) override {
        return mLink;
    }
    int calls() const { return mCalls; }

  private:
    const android::status_t mLink;
    std::atomic<int> mCalls{0};
};

// What the service answers to the binder dump request.
std::string dumpOf(RadioKeyService* service) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    service->dump(fds[1], {});
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    return out;
}

using qvhwtest::waitUntil;

// The ids of this process's threads.
std::set<std::string> threads() {
    std::set<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    closedir(dir);
    return ids;
}

// Those of `ids` that still run.
std::set<std::string> alive(const std::set<std::string>& ids) {
    std::set<std::string> now = threads(), out;
    for (const std::string& id : ids) {
        if (now.count(id) != 0) out.insert(id);
    }
    return out;
}

class RadioKeyServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("QVHW_DEVICE");  // the process's own property store and no board socket
        radiokey_uninit();
        qvhw::simchip::configure(settings());
        qvhw::simchip::recordCalls(true);
    }
    // A released service ends on whichever thread drops the last pointer, possibly a
    // little later; the next test starts once its radiokey_uninit is done.
    void TearDown() override {
        qvhw::simchip::holdSetUp(false);  // a failed test may leave the chip held
        if (mService != nullptr) release();
        qvhw::simchip::recordCalls(false);
    }
    android::sp<RadioKeyService> start() {
        mService = new RadioKeyService();
        return mService;
    }
    void release() {
        const auto before = uninits();
        mService.clear();
        EXPECT_TRUE(waitUntil([&] { return uninits() > before; }));
    }
    long uninits() {
        auto all = calls();
        return std::count(all.begin(), all.end(), "radiokey_uninit() = 0");
    }
    qvhw::simchip::Settings settings() {
        qvhw::simchip::Settings s;
        s.chipStatus = 7;
        s.rssiDbm = -60;
        return s;
    }

    // Every chip call recorded so far (kept across calls of this helper).
    std::vector<std::string> calls() {
        for (std::string& c : qvhw::simchip::takeCalls()) mCalls.push_back(std::move(c));
        return mCalls;
    }
    bool called(const std::string& call) {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    bool waitForCall(const std::string& call) {
        return waitUntil([&] { return called(call); });
    }

    std::vector<std::string> mCalls;
    android::sp<RadioKeyService> mService;
};

TEST_F(RadioKeyServiceTest, EveryEventReadsTheSignalOnceAndReachesEachEntryOnce) {
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    android::sp<Recorder> first = new Recorder();
    android::sp<Recorder> second = new Recorder();
    service->registerRadioKeyCallback(first);
    service->registerRadioKeyCallback(second);
    service->registerRadioKeyCallback(first);  // the same binder again: still one entry

    qvhw::simchip::inject(1, 2, 3, -40);
    qvhw::simchip::injectText("key 1 2");  // a poll without an event
    qvhw::simchip::inject(-4, 5, 2147483647);
    qvhw::simchip::inject(9, 9, 9, -1);  // the marker: everything before it is delivered
    ASSERT_TRUE(
            waitUntil([&] { return second->events().size() >= 3 && first->events().size() >= 3; }));

    const std::vector<Event> expected = {{1, 2, 3, -40}, {-4, 5, 2147483647, -60}, {9, 9, 9, -1}};
    EXPECT_EQ(first->events(), expected);
    EXPECT_EQ(second->events(), expected);
    std::vector<std::string> chip = calls();
    chip.erase(chip.begin(), std::find(chip.begin(), chip.end(), "radiokey_init(433) = 0") + 1);
    EXPECT_EQ(chip, (std::vector<std::string>{
                            "radiokey_recv_poll(1, 2, 3) = 0",
                            "radiokey_get_rssi_dbm() = -40",
                            "radiokey_recv_poll() \"key 1 2\" = -22",
                            "radiokey_recv_poll(-4, 5, 2147483647) = 0",
                            "radiokey_get_rssi_dbm() = -60",
                            "radiokey_recv_poll(9, 9, 9) = 0",
                            "radiokey_get_rssi_dbm() = -1",
                    }));
}

// What a death notice does: only the dead client's entry goes, and only once.
TEST_F(RadioKeyServiceTest, RemoveDropsOnlyThatClient) {
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    android::sp<Recorder> gone = new Recorder();
    android::sp<Recorder> stays = new Recorder();
    android::sp<Recorder> stranger = new Recorder();
    service->registerRadioKeyCallback(gone);
    service->registerRadioKeyCallback(stays);
    service->remove(android::IInterface::asBinder(gone));
    service->remove(android::IInterface::asBinder(gone));
    service->remove(android::IInterface::asBinder(stranger));
    qvhw::simchip::inject(1, 2, 3, -40);
    ASSERT_TRUE(waitUntil([&] { return stays->events().size() == 1; }));
    EXPECT_TRUE(gone->events().empty());
    EXPECT_TRUE(stranger->events().empty());
}

struct LinkCase {
    const char* name;
    android::status_t link;  // what linkToDeath answers
    bool kept;
};

// A client that died before its registration was served can never be removed by a death
// notice, so it gets no entry; a live remote client and a callback in this process do.
TEST_F(RadioKeyServiceTest, AClientDeadAtRegistrationGetsNoEntry) {
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    android::sp<Recorder> local = new Recorder();  // linkToDeath: INVALID_OPERATION
    ASSERT_TRUE(service->registerRadioKeyCallback(local).isOk());
    EXPECT_EQ(dumpOf(service.get()), "registered callbacks: 1\n");

    const LinkCase cases[] = {
            {"dead", android::DEAD_OBJECT, false},
            {"alive", android::OK, true},
    };
    size_t entries = 1;
    int event = 0;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        android::sp<RemoteClient> client = new RemoteClient(c.link);
        EXPECT_TRUE(
                service->registerRadioKeyCallback(IRadioKeyCallback::asInterface(client)).isOk());
        entries += c.kept;
        EXPECT_EQ(dumpOf(service.get()), "registered callbacks: " + std::to_string(entries) + "\n");
        // Two events: once the local client has the second, the walk of the first is done.
        for (int i = 0; i < 2; ++i) qvhw::simchip::inject(++event, 0, 0, -40);
        ASSERT_TRUE(waitUntil([&] { return local->events().size() == size_t(event); }));
        EXPECT_EQ(client->calls() > 0, c.kept) << client->calls();
    }
}

TEST_F(RadioKeyServiceTest, NoClientMeansTheEventIsDropped) {
    qvhw::LogCapture log;
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    qvhw::simchip::inject(1, 2, 3, -40);
    ASSERT_TRUE(waitForCall("radiokey_get_rssi_dbm() = -40"));
    std::vector<std::string> messages;
    for (const qvhw::LogLine& line : log.lines()) {
        if (line.message != "request") messages.push_back(line.message);
    }
    EXPECT_EQ(messages, std::vector<std::string>{"RadioKeyService init, frequency=[433]"});
}

// The stored frequency is read as atoi reads it, also text that is not a number and
// numbers beyond 64 bits (saturated, then cut to int, as the C library's atoi does).
TEST_F(RadioKeyServiceTest, StoredFrequencyIsReadAsAtoiReadsIt) {
    const std::pair<const char*, int> cases[] = {
            {"315", 315},
            {" \t868abc", 868},
            {"+915", 915},
            {"-5", -5},
            {"abc", 0},
            {"-", 0},
            {"0x1f", 0},
            {"4294967296", 0},
            {"2147483648", INT32_MIN},
            {"99999999999999999999", -1},
            {"-99999999999999999999", 0},
    };
    auto inits = [&] {
        std::vector<std::string> found;
        for (const std::string& call : calls()) {
            if (call.rfind("radiokey_init(", 0) == 0) found.push_back(call);
        }
        return found;
    };
    for (const auto& [stored, frequency] : cases) {
        const size_t before = inits().size();
        property_set("persist.radiokey.frequence", stored);
        android::sp<RadioKeyService> service = start();
        ASSERT_TRUE(waitUntil([&] { return inits().size() > before; })) << stored;
        EXPECT_EQ(inits().back(), "radiokey_init(" + std::to_string(frequency) + ") = 0") << stored;
        service.clear();
        release();
    }
    property_set("persist.radiokey.frequence", "");
}

// While the chip is not ready the status is -1 and the library is not asked. The chip
// holds its init and its reset until the test has looked.
TEST_F(RadioKeyServiceTest, StatusIsUnknownBeforeSetUpAndDuringAReset) {
    qvhw::LogCapture log;
    qvhw::simchip::holdSetUp(true);
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(qvhw::simchip::waitForHeldSetUp(10000));
    int32_t status = 0;
    service->getChipStatus(&status);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(called("radiokey_detect_chip() = 7"));
    qvhw::simchip::holdSetUp(false);

    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    ASSERT_TRUE(waitUntil([&] {
        service->getChipStatus(&status);
        return status != -1;
    }));
    EXPECT_EQ(status, 7);

    qvhw::simchip::holdSetUp(true);
    std::thread reset([&] { service->setRadiokeyFrequency(315); });
    EXPECT_TRUE(qvhw::simchip::waitForHeldSetUp(10000));
    char stored[PROPERTY_VALUE_MAX];
    property_get("persist.radiokey.frequence", stored, "");
    EXPECT_STREQ(stored, "315");  // written before the reset starts
    int32_t during = 0;
    service->getChipStatus(&during);
    qvhw::simchip::holdSetUp(false);
    reset.join();
    EXPECT_EQ(during, -1);
    EXPECT_TRUE(called("radiokey_reset(315) = 0"));
    service->getChipStatus(&status);
    EXPECT_EQ(status, 7);

    service->setRadiokeyFrequency(-5);  // no range check: stored and passed on as it is
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.radiokey.frequence", value, "");
    EXPECT_STREQ(value, "-5");
    EXPECT_TRUE(called("radiokey_reset(-5) = 0"));

    std::vector<std::string> messages;
    for (const qvhw::LogLine& line : log.lines()) {
        if (line.tag == "RadioKeyService" && line.priority == ANDROID_LOG_ERROR)
            messages.push_back(line.message);
    }
    messages.erase(std::remove(messages.begin(), messages.end(), "request"), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"RadioKeyService init, frequency=[433]",
                                                  "set property -> 315", "set property -> -5"}));
    property_set("persist.radiokey.frequence", "");
}

// A frequency the property store refuses: the failure is logged at error priority, and
// the chip is re-set and the call answered as when it is stored.
TEST_F(RadioKeyServiceTest, AFrequencyThatCannotBeStoredIsLogged) {
    // An instance whose persistent store cannot be made: "persist" is a file. It is named
    // before the service starts: its threads read the environment as they log.
    char dir[] = "/tmp/qvhw-radiokey-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string persist = std::string(dir) + "/persist";
    ASSERT_TRUE(std::ofstream(persist).good());
    setenv("QVHW_DEVICE", dir, 1);
    qvhw::LogCapture log;
    android::sp<RadioKeyService> service = start();
    ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
    const bool ok = service->setRadiokeyFrequency(315).isOk();
    char stored[PROPERTY_VALUE_MAX];
    property_get("persist.radiokey.frequence", stored, "none");
    EXPECT_TRUE(ok);
    EXPECT_STREQ(stored, "none");
    EXPECT_TRUE(called("radiokey_reset(315) = 0"));
    std::vector<std::string> messages;
    for (const qvhw::LogLine& line : log.lines()) {
        if (line.tag == "RadioKeyService" && line.priority == ANDROID_LOG_ERROR &&
            line.message.rfind("set property", 0) == 0)
            messages.push_back(line.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"set property failed -> persist.radiokey.frequence: 315",
                                        "set property -> 315"}));
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// The last strong pointer going away releases the chip; the threads then end on their own
// (the request thread after its 5-second sleep) and deliver nothing more.
TEST_F(RadioKeyServiceTest, DestructionReleasesTheChipAndEndsTheThreads) {
    // A first thread makes a sanitizer start its own helper thread, which never ends.
    std::thread([] {}).join();
    const std::set<std::string> before = threads();
    std::set<std::string> started;
    android::sp<Recorder> client = new Recorder();
    {
        android::sp<RadioKeyService> service = start();
        ASSERT_TRUE(waitForCall("radiokey_init(433) = 0"));
        for (const std::string& id : threads()) {
            if (before.count(id) == 0) started.insert(id);
        }
        // Threads of earlier tests' services may still end meanwhile; the set-up thread of
        // this one may not have returned yet.
        EXPECT_GE(started.size(), 2u);
        service->registerRadioKeyCallback(client);
        qvhw::simchip::inject(1, 2, 3, -40);
        ASSERT_TRUE(waitUntil([&] { return client->events().size() == 1; }));
    }
    release();
    // A receive iteration still running would take this event: it must not deliver it.
    radiokey_init(433);
    qvhw::simchip::inject(4, 5, 6, -41);
    EXPECT_TRUE(waitUntil([&] { return alive(started).empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(client->events(), (std::vector<Event>{{1, 2, 3, -40}}));
    EXPECT_EQ(uninits(), 1);
}

TEST(RadioKeyHandler, OnlyTypeZeroIsKnown) {
    qvhw::LogCapture log;
    android::sp<RadioKeyService::MHandler> handler = new RadioKeyService::MHandler();
    handler->handleMessage(android::Message(0));
    handler->handleMessage(android::Message(3));
    EXPECT_EQ(log.lines(), (std::vector<qvhw::LogLine>{{ANDROID_LOG_ERROR, "RadioKeyService",
                                                        "handleMessage: unknown message type 3"}}));
}

}  // namespace
