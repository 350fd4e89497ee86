// Fuzz target: the four services' stubs (BnXxx::onTransact through BBinder::transact) on
// any transaction code, flags and parcel bytes, as a hostile client can send them.
//
// Input: one byte picking the service, the code and the flags (4 bytes each, little
// endian), then the parcel's bytes. The services are the recording test doubles, so a
// transaction reaches the stub's readers and replies but never runs a command or touches
// a driver.
#include <binder/Parcel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../TestServices.h"

namespace {

uint32_t word(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 1 + 4 + 4;
    if (size < kHeader) return 0;
    // Made once: the stubs keep nothing between transactions but the doubles' records.
    static const android::sp<qvhwtest::TestHardwareInfo> hardwareInfo =
            new qvhwtest::TestHardwareInfo;
    static const android::sp<qvhwtest::TestRgbLeds> leds = new qvhwtest::TestRgbLeds;
    static const android::sp<qvhwtest::TestShell> shell = new qvhwtest::TestShell;
    static const android::sp<qvhwtest::TestRadioKey> radioKey = new qvhwtest::TestRadioKey;
    android::BBinder* const services[] = {hardwareInfo.get(), leds.get(), shell.get(),
                                          radioKey.get()};
    qvhwtest::Recorder* const records[] = {hardwareInfo.get(), leds.get(), shell.get(),
                                           radioKey.get()};
    const size_t which = data[0] % 4;
    const uint32_t code = word(data + 1);
    const uint32_t flags = word(data + 5);

    android::Parcel in;
    in.setData(data + kHeader, size - kHeader);
    android::Parcel reply;
    services[which]->transact(code, in, &reply, flags);
    // A reply is read back the way a client reads it, whatever the stub wrote.
    reply.setDataPosition(0);
    android::binder::Status status;
    status.readFromParcel(reply);
    records[which]->calls.clear();
    records[which]->lastCallback.clear();
    return 0;
}
