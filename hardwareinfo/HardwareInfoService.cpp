// The hardware information service and the module's start.
#include "hardwareinfo/HardwareInfoService.h"

#include <binder/IServiceManager.h>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/HardwareMatch.h"
#include "hardwareinfo/Timestamp.h"

namespace com {
namespace qv {
namespace hardwareInfo {

android::binder::Status HardwareInfoService::getHardwareInfo(std::vector<android::String16>* list,
                                                             bool* result) {
    *result = _getHardwareInfo(*list);
    return android::binder::Status::ok();
}

android::binder::Status HardwareInfoService::isMatchHardwareInfo(
        const std::vector<android::String16>& list, bool* result) {
    *result = _isMatchHardwareInfo(list);
    return android::binder::Status::ok();
}

android::binder::Status HardwareInfoService::setOtaTimestamp(int64_t timestamp) {
    _setOtaTimestamp(timestamp);
    return android::binder::Status::ok();
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com

int hardware_info_module() {
    using namespace com::qv::hardwareInfo;
    // The table is complete before the service becomes visible to any client.
    initHardwareInfo();

    android::sp<android::IServiceManager> serviceManager = android::defaultServiceManager();
    android::String16 name("com.qv.hardwareInfo.IHardwareInfoService");
    android::sp<HardwareInfoService> service = new HardwareInfoService();
    // The outcome is not looked at: without the service the daemon serves the others.
    serviceManager->addService(name, service, false,
                               android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    return 0;
}
