// The hardware information module's start: catalogue and service registration.
#include "hardwareinfo/HardwareInfoService.h"

int hardware_info_module() { return 0; }
