// The RGB LED module: the service behind "com.qv.rgbleds.IRgbLedsService" and its start.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <utils/StrongPointer.h>

#include "binder/IRgbLedsCallbacks.h"
#include "binder/IRgbLedsService.h"

namespace com {
namespace qv {
namespace rgbleds {

// Sets and reads single LEDs, sends standby effects, loads and stops XML effects, and
// tells one registered client of colour and brightness operations. The LEDs' state lives
// in the driver alone; the service keeps only the client's callback.
class rgbLedsService : public BnRgbLedsService {
  public:
    android::binder::Status setRgbColor(int32_t id, int32_t color, bool* result) override;
    android::binder::Status setRgbBrightness(int32_t id, int32_t brightness, bool* result) override;
    android::binder::Status loadXmlFile(const android::String16& path, int32_t* result) override;
    android::binder::Status stopLampEffect(int32_t* result) override;
    android::binder::Status getRgbBrightness(int32_t id, int32_t* brightness) override;
    android::binder::Status getRgbColor(int32_t id, int32_t* color) override;
    android::binder::Status setRgbEffect(int32_t id, int32_t type, int32_t color,
                                         int32_t brightness, int32_t cont, int32_t val,
                                         int32_t* result) override;
    android::binder::Status setLedList(const std::vector<int32_t>& ids, int32_t color,
                                       int32_t brightness, bool* result) override;
    android::binder::Status registerRgbLedsCallbacks(
            const android::sp<IRgbLedsCallbacks>& callback) override;

  private:
    // Held over the whole body of every operation: a query's id write and read-back,
    // and an effect transfer from "1" to "0", are multi-step exchanges on shared driver
    // state that no other node access may fall between; it also keeps a notice from
    // using mCallback while a registration replaces it. Notices are one-way calls, so
    // holding it across them never waits on a client.
    std::mutex mLedLock;
    // The one registered client; each registration replaces it. A dead client's proxy
    // stays until the next registration, its notices failing unseen.
    android::sp<IRgbLedsCallbacks> mCallback;
};

}  // namespace rgbleds
}  // namespace qv
}  // namespace com

// Plays the boot LED effect, then registers the RGB LED service. Always answers 0.
int rgb_led_module();
