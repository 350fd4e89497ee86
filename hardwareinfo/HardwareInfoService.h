// The hardware information module: the service behind
// "com.qv.hardwareInfo.IHardwareInfoService" and its start.
#pragma once

// Reads the board identity and the hardware catalogue, then registers the hardware
// information service. Always answers 0.
int hardware_info_module();
