// The callback interfaces: asInterface's choice between a local object and a new proxy, and
// the one-way call that a proxy sends to a client in another process.
#include <binder/IInterface.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "binder/IRadioKeyCallback.h"
#include "binder/IRgbLedsCallbacks.h"
#include "binder/tests/TestInstance.h"

namespace {

using android::IBinder;
using android::IInterface;
using android::Parcel;
using android::sp;
using android::String16;
using android::binder::Status;
using com::qv::radiokey::BpRadioKeyCallback;
using com::qv::radiokey::IRadioKeyCallback;
using com::qv::rgbleds::BpRgbLedsCallbacks;
using com::qv::rgbleds::IRgbLedsCallbacks;

class LocalLeds : public android::BnInterface<IRgbLedsCallbacks> {
  public:
    Status onValueChange(int32_t) override { return Status::ok(); }
};
class LocalKeys : public android::BnInterface<IRadioKeyCallback> {
  public:
    Status onClick(int32_t, int32_t, int32_t, int32_t) override { return Status::ok(); }
};

TEST(CallbackAsInterface, EmptyBinderGivesEmpty) {
    EXPECT_EQ(nullptr, IRgbLedsCallbacks::asInterface(nullptr));
    EXPECT_EQ(nullptr, IRadioKeyCallback::asInterface(nullptr));
}

TEST(CallbackAsInterface, LocalObjectIsUsedWithoutProxy) {
    sp<LocalLeds> leds = new LocalLeds();
    sp<LocalKeys> keys = new LocalKeys();
    EXPECT_EQ(leds.get(), IRgbLedsCallbacks::asInterface(IInterface::asBinder(leds)).get());
    EXPECT_EQ(keys.get(), IRadioKeyCallback::asInterface(IInterface::asBinder(keys)).get());
}

// A local object of the other callback interface does not answer this descriptor, so it is
// reached through a proxy like any foreign binder.
TEST(CallbackAsInterface, LocalObjectOfOtherInterfaceGetsProxy) {
    sp<LocalKeys> keys = new LocalKeys();
    sp<IRgbLedsCallbacks> leds = IRgbLedsCallbacks::asInterface(IInterface::asBinder(keys));
    ASSERT_NE(nullptr, leds);
    EXPECT_NE(nullptr, dynamic_cast<BpRgbLedsCallbacks*>(leds.get()));
}

std::string hex(const Parcel& p) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < p.dataSize(); ++i) {
        snprintf(byte, sizeof byte, "%02x", p.data()[i]);
        out += byte;
    }
    return out;
}

// One client process holding a plain binder that prints what reaches it.
class RemoteCallback : public testing::Test {
  protected:
    static void SetUpTestSuite() { sInstance = &qvhwtest::sharedInstance(); }
    void SetUp() override {
        ASSERT_TRUE(sInstance->up());
        mPeer = std::make_unique<qvhwtest::Peer>(
                std::vector<std::string>{QVHW_CALLBACK_PEER, "qvhw.test.callback"});
        ASSERT_EQ("ready 0", mPeer->readLine());
        mBinder = android::defaultServiceManager()->checkService(String16("qvhw.test.callback"));
        ASSERT_NE(nullptr, mBinder);
    }

    // The next transaction the client received, with `expected` as its data.
    void expectOneWay(const Parcel& expected) {
        unsigned code = 0, flags = 0;
        char data[512] = {};
        const std::string line = mPeer->readLine();
        ASSERT_EQ(3, sscanf(line.c_str(), "code=%u flags=%u data=%511s", &code, &flags, data))
                << line;
        EXPECT_EQ(1u, code);
        EXPECT_EQ(static_cast<unsigned>(IBinder::FLAG_ONEWAY), flags & IBinder::FLAG_ONEWAY);
        EXPECT_EQ(hex(expected), data);
    }

    static qvhwtest::TestInstance* sInstance;
    std::unique_ptr<qvhwtest::Peer> mPeer;
    sp<IBinder> mBinder;
};
qvhwtest::TestInstance* RemoteCallback::sInstance = nullptr;

TEST_F(RemoteCallback, EveryAsInterfaceMakesNewProxy) {
    sp<IRgbLedsCallbacks> first = IRgbLedsCallbacks::asInterface(mBinder);
    sp<IRgbLedsCallbacks> second = IRgbLedsCallbacks::asInterface(mBinder);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(nullptr, dynamic_cast<BpRgbLedsCallbacks*>(first.get()));
    EXPECT_EQ(mBinder, IInterface::asBinder(first));

    sp<IRadioKeyCallback> a = IRadioKeyCallback::asInterface(mBinder);
    sp<IRadioKeyCallback> b = IRadioKeyCallback::asInterface(mBinder);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(nullptr, dynamic_cast<BpRadioKeyCallback*>(a.get()));
}

TEST_F(RemoteCallback, OneWayCallsCarryTokenAndValues) {
    EXPECT_TRUE(IRgbLedsCallbacks::asInterface(mBinder)->onValueChange(0x12345678).isOk());
    Parcel leds;
    leds.writeInterfaceToken(String16("com.qv.rgbleds.IRgbLedsCallbacks"));
    leds.writeInt32(0x12345678);
    expectOneWay(leds);

    EXPECT_TRUE(IRadioKeyCallback::asInterface(mBinder)->onClick(1, -2, 3, -60).isOk());
    Parcel keys;
    keys.writeInterfaceToken(String16("com.qv.radiokey.IRadioKeyCallback"));
    for (int32_t v : {1, -2, 3, -60}) keys.writeInt32(v);
    expectOneWay(keys);
}

TEST_F(RemoteCallback, DeadClientGivesDeadObjectStatus) {
    sp<IRadioKeyCallback> keys = IRadioKeyCallback::asInterface(mBinder);
    sp<IRgbLedsCallbacks> leds = IRgbLedsCallbacks::asInterface(mBinder);
    mPeer->kill();
    const Status clicked = keys->onClick(1, 2, 3, 4);
    EXPECT_FALSE(clicked.isOk());
    EXPECT_EQ(android::DEAD_OBJECT, clicked.transactionError());
    EXPECT_EQ(android::DEAD_OBJECT, leds->onValueChange(1).transactionError());
}

}  // namespace
