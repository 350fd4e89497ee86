// The shared onTransact framing, as one table of requests run against the four stubs
// (device-portable: no host-only header).
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "binder/tests/TestServices.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::binder::Status;
using qvhwtest::Recorder;

using Write = std::function<void(Parcel*)>;

enum class Iface { HardwareInfo, RgbLeds, Shell, RadioKey };

const String16& descriptorOf(Iface iface) {
    switch (iface) {
        case Iface::HardwareInfo:
            return com::qv::hardwareInfo::IHardwareInfoService::descriptor;
        case Iface::RgbLeds:
            return com::qv::rgbleds::IRgbLedsService::descriptor;
        case Iface::Shell:
            return com::qv::shell::IShellService::descriptor;
        case Iface::RadioKey:
            break;
    }
    return com::qv::radiokey::IRadioKeyService::descriptor;
}

const char* nameOf(Iface iface) {
    switch (iface) {
        case Iface::HardwareInfo:
            return "HardwareInfo";
        case Iface::RgbLeds:
            return "RgbLeds";
        case Iface::Shell:
            return "Shell";
        case Iface::RadioKey:
            break;
    }
    return "RadioKey";
}

uint32_t lastCodeOf(Iface iface) {
    switch (iface) {
        case Iface::HardwareInfo:
            return 3;
        case Iface::RgbLeds:
            return 9;
        case Iface::Shell:
            return 1;
        case Iface::RadioKey:
            break;
    }
    return 4;
}

// A callback object living in this process, for the registration codes.
class LocalLedsCallback : public android::BnInterface<com::qv::rgbleds::IRgbLedsCallbacks> {
  public:
    Status onValueChange(int32_t) override { return Status::ok(); }
};
class LocalKeyCallback : public android::BnInterface<com::qv::radiokey::IRadioKeyCallback> {
  public:
    Status onClick(int32_t, int32_t, int32_t, int32_t) override { return Status::ok(); }
};

const sp<LocalLedsCallback>& ledsCallback() {
    static const sp<LocalLedsCallback> callback = new LocalLedsCallback();
    return callback;
}
const sp<LocalKeyCallback>& keyCallback() {
    static const sp<LocalKeyCallback> callback = new LocalKeyCallback();
    return callback;
}

struct Case {
    std::string name;
    Iface iface;
    uint32_t code;
    Write request;     // the whole request, interface token included
    std::string call;  // the operation call the service must see; empty: none
    status_t status;   // of the transaction
    Write reply;       // the exact reply
    Status opStatus = Status::ok();
    uint32_t flags = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Request builders.
Write token(Iface iface, Write args = nullptr) {
    return [iface, args](Parcel* p) {
        p->writeInterfaceToken(descriptorOf(iface));
        if (args) args(p);
    };
}
Write ints(std::vector<int32_t> values) {
    return [values](Parcel* p) {
        for (int32_t v : values) p->writeInt32(v);
    };
}
Write strings(std::vector<std::string> values) {
    return [values](Parcel* p) {
        p->writeInt32(static_cast<int32_t>(values.size()));
        for (const auto& v : values) p->writeString16(String16(v.c_str()));
    };
}

// Reply builders, written value by value so that they do not depend on the code under test.
Write empty() {
    return [](Parcel*) {};
}
Write okThen(Write values = nullptr) {
    return [values](Parcel* p) {
        p->writeInt32(0);  // EX_NONE
        if (values) values(p);
    };
}
Write exception(int32_t code, const char* message) {
    return [code, message](Parcel* p) {
        p->writeInt32(code);
        p->writeString16(String16(message));
        p->writeInt32(0);  // no remote stack trace
    };
}
Write nullPointer() {
    return exception(-4, "");
}

// What every stub does alike, whatever its interface.
void addCommonCases(std::vector<Case>* cases, Iface iface, Iface other, Write code1Args,
                    std::string code1Call, Write code1Reply) {
    const std::string n = nameOf(iface);
    const uint32_t last = lastCodeOf(iface);
    const String16 descriptor = descriptorOf(iface);
    *cases = {
            {n + "_Code0GoesToBase", iface, 0, token(iface, code1Args), "",
             android::UNKNOWN_TRANSACTION, empty()},
            {n + "_CodeAboveLastGoesToBase", iface, last + 1, token(iface, code1Args), "",
             android::UNKNOWN_TRANSACTION, empty()},
            {n + "_InterfaceRequestAnswersDescriptor", iface, IBinder::INTERFACE_TRANSACTION,
             empty(), "", android::OK, [descriptor](Parcel* p) { p->writeString16(descriptor); }},
            {n + "_OtherInterfaceTokenIsBadType", iface, 1, token(other, code1Args), "",
             android::BAD_TYPE, empty()},
            {n + "_MissingTokenIsBadType", iface, 1, empty(), "", android::BAD_TYPE, empty()},
            {n + "_OneWayFramedAlike", iface, 1, token(iface, code1Args), code1Call, android::OK,
             code1Reply, Status::ok(), IBinder::FLAG_ONEWAY},
            {n + "_ExceptionGivesHeaderAlone", iface, 1, token(iface, code1Args), code1Call,
             android::OK, exception(-5, "busy"),
             Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy")},
            {n + "_StatusCodeFailsTransaction", iface, 1, token(iface, code1Args), code1Call,
             android::PERMISSION_DENIED, empty(), Status::fromStatusT(android::PERMISSION_DENIED)},
    };
}

std::vector<Case> allCases() {
    std::vector<Case> all;
    auto add = [&all](std::vector<Case> more) { all.insert(all.end(), more.begin(), more.end()); };
    std::vector<Case> common;

    // Hardware information: code 1 replies the bool before the list (the list is an
    // out-parameter, the bool the return value).
    const Iface hw = Iface::HardwareInfo;
    const Write hwInfoReply = okThen([](Parcel* p) {
        p->writeBool(true);
        strings({"tp:gt911", "lcd:null"})(p);
    });
    addCommonCases(&common, hw, Iface::Shell, nullptr, "getHardwareInfo()", hwInfoReply);
    add(common);
    add({
            {"HardwareInfo_Code1Layout", hw, 1, token(hw), "getHardwareInfo()", android::OK,
             hwInfoReply},
            {"HardwareInfo_Code2Layout", hw, 2, token(hw, strings({"tp:a", "overlay_id:3"})),
             "isMatchHardwareInfo([tp:a,overlay_id:3])", android::OK, okThen(ints({1}))},
            {"HardwareInfo_Code2EmptyList", hw, 2, token(hw, strings({})),
             "isMatchHardwareInfo([])", android::OK, okThen(ints({1}))},
            {"HardwareInfo_Code2NullListIsNullPointer", hw, 2, token(hw, ints({-1})), "",
             android::OK, nullPointer()},
            {"HardwareInfo_Code2NullElementIsNullPointer", hw, 2, token(hw, ints({1, -1})), "",
             android::OK, nullPointer()},
            {"HardwareInfo_Code2MissingListIsReadError", hw, 2, token(hw), "",
             android::NOT_ENOUGH_DATA, empty()},
            {"HardwareInfo_Code3Layout", hw, 3,
             token(hw, [](Parcel* p) { p->writeInt64(1700000000123); }),
             "setOtaTimestamp(1700000000123)", android::OK, okThen()},
            {"HardwareInfo_Code3ShortValueIsReadError", hw, 3, token(hw, ints({7})), "",
             android::NOT_ENOUGH_DATA, empty()},
    });

    const Iface rgb = Iface::RgbLeds;
    addCommonCases(&common, rgb, Iface::HardwareInfo, ints({2, 0xff}), "setRgbColor(2,255)",
                   okThen(ints({1})));
    add(common);
    const Write path = [](Parcel* p) { p->writeString16(String16("/vendor/etc/leds/a.xml")); };
    add({
            {"RgbLeds_Code1Layout", rgb, 1, token(rgb, ints({2, 0xff})), "setRgbColor(2,255)",
             android::OK, okThen(ints({1}))},
            {"RgbLeds_Code1MissingColorIsReadError", rgb, 1, token(rgb, ints({2})), "",
             android::NOT_ENOUGH_DATA, empty()},
            {"RgbLeds_Code2Layout", rgb, 2, token(rgb, ints({3, 200})), "setRgbBrightness(3,200)",
             android::OK, okThen(ints({0}))},
            {"RgbLeds_Code3Layout", rgb, 3, token(rgb, path), "loadXmlFile(/vendor/etc/leds/a.xml)",
             android::OK, okThen(ints({3}))},
            {"RgbLeds_Code3NullPathIsNullPointer", rgb, 3, token(rgb, ints({-1})), "", android::OK,
             nullPointer()},
            {"RgbLeds_Code4Layout", rgb, 4, token(rgb), "stopLampEffect()", android::OK,
             okThen(ints({4}))},
            {"RgbLeds_Code5Layout", rgb, 5, token(rgb, ints({1})), "getRgbBrightness(1)",
             android::OK, okThen(ints({5}))},
            {"RgbLeds_Code6Layout", rgb, 6, token(rgb, ints({1})), "getRgbColor(1)", android::OK,
             okThen(ints({0x00ff8000}))},
            {"RgbLeds_Code7Layout", rgb, 7, token(rgb, ints({1, 2, 3, 4, 5, 6})),
             "setRgbEffect(1,2,3,4,5,6)", android::OK, okThen(ints({7}))},
            {"RgbLeds_Code7FiveValuesIsReadError", rgb, 7, token(rgb, ints({1, 2, 3, 4, 5})), "",
             android::NOT_ENOUGH_DATA, empty()},
            {"RgbLeds_Code8Layout", rgb, 8, token(rgb, ints({2, 4, 5, 0x10, 0x20})),
             "setLedList([4,5],16,32)", android::OK, okThen(ints({1}))},
            {"RgbLeds_Code8NullListIsNullPointer", rgb, 8, token(rgb, ints({-1, 0x10, 0x20})), "",
             android::OK, nullPointer()},
            {"RgbLeds_Code8MissingBrightnessIsReadError", rgb, 8, token(rgb, ints({1, 4, 0x10})),
             "", android::NOT_ENOUGH_DATA, empty()},
            {"RgbLeds_Code9Layout", rgb, 9,
             token(rgb,
                   [](Parcel* p) {
                       p->writeStrongBinder(android::IInterface::asBinder(ledsCallback()));
                   }),
             "registerRgbLedsCallbacks()", android::OK, okThen()},
            {"RgbLeds_Code9NullBinderIsNullPointer", rgb, 9,
             token(rgb, [](Parcel* p) { p->writeStrongBinder(nullptr); }), "", android::OK,
             nullPointer()},
    });

    const Iface sh = Iface::Shell;
    const Write command = [](Parcel* p) { p->writeString16(String16("echo hi")); };
    const Write shellReply = okThen([](Parcel* p) {
        p->writeInt32(9);
        strings({"out"})(p);
    });
    addCommonCases(&common, sh, Iface::RadioKey, command, "executeCommand(echo hi)", shellReply);
    add(common);
    add({
            {"Shell_Code1Layout", sh, 1, token(sh, command), "executeCommand(echo hi)", android::OK,
             shellReply},
            {"Shell_Code1NullCommandIsNullPointer", sh, 1, token(sh, ints({-1})), "", android::OK,
             nullPointer()},
    });

    const Iface rk = Iface::RadioKey;
    addCommonCases(&common, rk, Iface::RgbLeds, nullptr, "getRssiDBm()", okThen(ints({-71})));
    add(common);
    add({
            {"RadioKey_Code1Layout", rk, 1, token(rk), "getRssiDBm()", android::OK,
             okThen(ints({-71}))},
            {"RadioKey_Code2Layout", rk, 2,
             token(rk,
                   [](Parcel* p) {
                       p->writeStrongBinder(android::IInterface::asBinder(keyCallback()));
                   }),
             "registerRadioKeyCallback()", android::OK, okThen()},
            {"RadioKey_Code2NullBinderIsNullPointer", rk, 2,
             token(rk, [](Parcel* p) { p->writeStrongBinder(nullptr); }), "", android::OK,
             nullPointer()},
            {"RadioKey_Code3Layout", rk, 3, token(rk), "getChipStatus()", android::OK,
             okThen(ints({-1}))},
            {"RadioKey_Code4Layout", rk, 4, token(rk, ints({315})), "setRadiokeyFrequency(315)",
             android::OK, okThen()},
            {"RadioKey_Code4MissingFrequencyIsReadError", rk, 4, token(rk), "",
             android::NOT_ENOUGH_DATA, empty()},
    });
    return all;
}

struct Stub {
    sp<IBinder> binder;
    Recorder* recorder;
};

Stub makeStub(Iface iface) {
    switch (iface) {
        case Iface::HardwareInfo: {
            sp<qvhwtest::TestHardwareInfo> s = new qvhwtest::TestHardwareInfo();
            return {s, s.get()};
        }
        case Iface::RgbLeds: {
            sp<qvhwtest::TestRgbLeds> s = new qvhwtest::TestRgbLeds();
            return {s, s.get()};
        }
        case Iface::Shell: {
            sp<qvhwtest::TestShell> s = new qvhwtest::TestShell();
            return {s, s.get()};
        }
        case Iface::RadioKey:
            break;
    }
    sp<qvhwtest::TestRadioKey> s = new qvhwtest::TestRadioKey();
    return {s, s.get()};
}

// Hex, a space between 32-bit words, so a failure shows which word differs.
std::string bytesOf(const Parcel& p) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < p.dataSize(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kDigits[p.data()[i] >> 4];
        out += kDigits[p.data()[i] & 0xf];
    }
    return out;
}

class Framing : public testing::TestWithParam<Case> {};

TEST_P(Framing, Transaction) {
    const Case& c = GetParam();
    Stub stub = makeStub(c.iface);
    stub.recorder->status = c.opStatus;

    Parcel data;
    c.request(&data);
    data.setDataPosition(0);
    Parcel reply;
    const status_t status = stub.binder->transact(c.code, data, &reply, c.flags);

    Parcel expected;
    c.reply(&expected);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(bytesOf(expected), bytesOf(reply));
    const std::vector<std::string> calls =
            c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    EXPECT_EQ(calls, stub.recorder->calls);
}

INSTANTIATE_TEST_SUITE_P(AllStubs, Framing, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A registration hands the operation the caller's own object when it lives in this
// process: no proxy stands between the service and a local callback.
TEST(FramingCallbackArgument, LocalCallbackReachesOperationItself) {
    sp<qvhwtest::TestRgbLeds> leds = new qvhwtest::TestRgbLeds();
    sp<qvhwtest::TestRadioKey> keys = new qvhwtest::TestRadioKey();
    struct {
        sp<IBinder> stub;
        Recorder* recorder;
        Iface iface;
        uint32_t code;
        sp<android::IInterface> callback;
    } rows[] = {
            {leds, leds.get(), Iface::RgbLeds, 9, ledsCallback()},
            {keys, keys.get(), Iface::RadioKey, 2, keyCallback()},
    };
    for (const auto& row : rows) {
        Parcel data;
        data.writeInterfaceToken(descriptorOf(row.iface));
        data.writeStrongBinder(android::IInterface::asBinder(row.callback));
        data.setDataPosition(0);
        Parcel reply;
        ASSERT_EQ(android::OK, row.stub->transact(row.code, data, &reply));
        EXPECT_EQ(row.callback.get(), row.recorder->lastCallback.get()) << nameOf(row.iface);
    }
}

}  // namespace
