// The hardware information module: the service behind
// "com.qv.hardwareInfo.IHardwareInfoService" and its start.
#pragma once

#include <binder/Status.h>
#include <utils/String16.h>

#include <cstdint>
#include <vector>

#include "binder/IHardwareInfoService.h"

namespace com {
namespace qv {
namespace hardwareInfo {

// Keeps no state of its own: every operation works on the module state that
// initHardwareInfo filled. Refusals are a false result, never a failed status.
class HardwareInfoService : public BnHardwareInfoService {
  public:
    android::binder::Status getHardwareInfo(std::vector<android::String16>* list,
                                            bool* result) override;
    android::binder::Status isMatchHardwareInfo(const std::vector<android::String16>& list,
                                                bool* result) override;
    android::binder::Status setOtaTimestamp(int64_t timestamp) override;
};

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com

// Reads the board identity and the hardware catalogue, then registers the hardware
// information service. Always answers 0.
int hardware_info_module();
