// The radio key module's start: the gate property, then the service and its registration.
#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <log/log.h>

#include <cstring>

#include "radiokey/RadioKeyService.h"

using com::qv::radiokey::IRadioKeyService;
using com::qv::radiokey::RadioKeyService;

int radio_key_module() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.vendor.433_check_enable", value, "false");
    // The module's two start-up lines carry no tag.
    if (strcmp(value, "true") != 0) {
        __android_log_print(ANDROID_LOG_INFO, nullptr, "%s skip check Radiokey",
                            "radio_key_module");
        return 0;
    }
    __android_log_print(ANDROID_LOG_INFO, nullptr, "RadioKeyService begin\n");
    // Taking the first strong pointer starts the service's threads (onFirstRef).
    android::sp<RadioKeyService> service = new RadioKeyService();
    android::defaultServiceManager()->addService(
            IRadioKeyService::SERVICE_NAME(), service, false /* allowIsolated */,
            android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    return 0;
}
