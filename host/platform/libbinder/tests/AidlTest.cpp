// The interface compiler's generated proxy and stub, across processes: every argument
// type, errors, an interface argument and one-way callbacks.
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <qvhw/test/BnTestCallback.h>
#include <qvhw/test/ITestService.h>

#include <mutex>
#include <vector>

#include "BinderTestEnv.h"

using namespace android;
using android::binder::Status;
using qvhw::test::ITestCallback;
using qvhw::test::ITestService;
using namespace qvhwtest;

namespace {

// Runs one suite against a server in a separate process, reached through a proxy that the whole
// suite shares. Plain calls check the returned Status first and then the out value; the refusal
// cases build parcels by hand and transact on the proxy's binder. For callbacks the direction
// reverses: the server calls into this process, so events are appended under a lock while the test
// thread polls for them.
class Callback : public qvhw::test::BnTestCallback {
  public:
    Status onEvent(int32_t code, const String16& what) override {
        std::lock_guard<std::mutex> l(lock);
        events.emplace_back(code, String8(what).string());
        return Status::ok();
    }
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> events;
};

class Aidl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Needed for the callback test: calls coming in from the server need a thread here to run
        // them.
        ProcessState::self()->startThreadPool();
        sServer = spawnPeerProgram(QVHW_AIDL_SERVER_BIN, {"aidl.test"});
        ASSERT_GT(sServer, 0);
        ASSERT_EQ(getService(String16("aidl.test"), &sService), OK);
    }
    static void TearDownTestSuite() {
        // The proxy is static, so it would otherwise outlive the server process and be released
        // only at exit.
        sService.clear();
        killPeer(sServer);
    }
    static pid_t sServer;
    static sp<ITestService> sService;
};

pid_t Aidl::sServer = -1;
sp<ITestService> Aidl::sService;

TEST_F(Aidl, EveryArgumentTypeRoundTrips) {
    int32_t i = 0;
    ASSERT_TRUE(sService->addInts(40, 2, &i).isOk());
    EXPECT_EQ(i, 42);
    int64_t l = 0;
    // The sum needs more than 32 bits: cut to an int32, 2^40 + 1 would come back as 1.
    ASSERT_TRUE(sService->addLongs(int64_t(1) << 40, 1, &l).isOk());
    EXPECT_EQ(l, (int64_t(1) << 40) + 1);
    bool b = false;
    ASSERT_TRUE(sService->negate(false, &b).isOk());
    EXPECT_TRUE(b);
    String16 s;
    ASSERT_TRUE(sService->greet(String16("board"), &s).isOk());
    EXPECT_EQ(s, String16("hello board"));
    std::vector<String16> list;
    ASSERT_TRUE(sService->reverseList({String16("a"), String16("b"), String16("")}, &list).isOk());
    EXPECT_EQ(list, (std::vector<String16>{String16(""), String16("b"), String16("a")}));
    std::vector<int32_t> ints;
    ASSERT_TRUE(sService->doubleAll({1, -2, 3}, &ints).isOk());
    EXPECT_EQ(ints, (std::vector<int32_t>{2, -4, 6}));
    int32_t uid = -1;
    ASSERT_TRUE(sService->callerUid(&uid).isOk());
    EXPECT_EQ(uid, int32_t(getuid()));
}

TEST_F(Aidl, ServiceExceptionsReachTheCaller) {
    String16 s;
    Status st = sService->greet(String16(""), &s);
    EXPECT_EQ(st.exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(st.exceptionMessage(), String8("empty name"));
}

TEST_F(Aidl, StubRefusesWrongTokenAndNullArguments) {
    sp<IBinder> binder = IInterface::asBinder(sService);
    {
        Parcel data, reply;
        data.writeInterfaceToken(String16("qvhw.test.IOther"));
        data.writeInt32(1);
        data.writeInt32(2);
        // The token mismatch shows up as the result of transact itself, unlike the null argument
        // below, where transact answers OK and the exception is read from the reply.
        EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply), BAD_TYPE);
    }
    {
        // A null String for a non-nullable argument becomes EX_NULL_POINTER.
        Parcel data, reply;
        data.writeInterfaceToken(ITestService::descriptor);
        // A null pointer writes a null string, which is distinct from the empty string that greet
        // receives in the exceptions test.
        data.writeString16(std::unique_ptr<String16>());
        ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION + 3, data, &reply), OK);
        EXPECT_EQ(reply.readExceptionCode(), Status::EX_NULL_POINTER);
    }
    EXPECT_EQ(binder->getInterfaceDescriptor(), ITestService::descriptor);
}

TEST_F(Aidl, InterfaceArgumentAndOnewayCallbacks) {
    sp<Callback> cb = new Callback();
    ASSERT_TRUE(sService->registerCallback(cb).isOk());
    bool registered = false;
    ASSERT_TRUE(sService->isRegistered(cb, &registered).isOk());
    EXPECT_TRUE(registered);
    sp<Callback> other = new Callback();
    ASSERT_TRUE(sService->isRegistered(other, &registered).isOk());
    // The flag is still true from the previous query, so this also proves that the call wrote its
    // answer.
    EXPECT_FALSE(registered);

    for (int32_t code = 1; code <= 3; code++) {
        ASSERT_TRUE(sService->fireCallbacks(code, String16("led")).isOk());
    }
    // One-way callbacks may still be on their way when fireCallbacks returns. The predicate
    // releases the lock after each look, so that onEvent can append between polls.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(cb->lock);
        return cb->events.size() == 3;
    }));
    std::lock_guard<std::mutex> l(cb->lock);
    // Comparing whole vectors checks order as well as content: codes 2, 1, 3 would fail.
    EXPECT_EQ(cb->events,
              (std::vector<std::pair<int32_t, std::string>>{{1, "led"}, {2, "led"}, {3, "led"}}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Must precede the tests, since the suite's setup starts the thread pool and spawns the
    // server.
    setUpInstance();
    return RUN_ALL_TESTS();
}
