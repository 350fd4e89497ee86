// qvhwd's entry: the module start order, then the binder thread pool (daemon/Startup.h).
#include "daemon/Startup.h"
#include "hardwareinfo/HardwareInfoService.h"
#include "radiokey/RadioKeyService.h"
#include "rgbleds/RgbLedsService.h"
#include "shell/ShellService.h"
#include "zigbee/ZigbeeCheck.h"

namespace {

// The order matters: the hardware information service is registered with its catalogue
// already read, and the Zigbee probe (which can take minutes without a coprocessor) runs
// before the radio key threads start and before any transaction is served.
constexpr qvhwd::ModuleStart kModules[] = {
        hardware_info_module, rgb_led_module, shell_module, zigbee_check_module, radio_key_module,
};

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    return qvhwd::serve(kModules, sizeof kModules / sizeof kModules[0]);
}
