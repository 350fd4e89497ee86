// Fuzz target: catalogue documents applied to the peripheral table, then the board's
// list built from what was stored.
#include <tinyxml2.h>
#include <utils/String16.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/HardwareMatch.h"

using namespace com::qv::hardwareInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the board's index and overlay id, so the walk selects.
    hardwareIndex = size > 0 ? static_cast<int8_t>(data[0]) % 4 : 1;
    overlayId = size > 0 ? data[0] >> 4 : 5;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(reinterpret_cast<const char*>(data), size) == tinyxml2::XML_SUCCESS) {
        applyHardwareCatalogue(document);
    }
    for (const PeripheralInfo& record : peripheralTable) {
        if (strnlen(record.peripheralName, kPeripheralNameSize) == kPeripheralNameSize)
            __builtin_trap();
    }
    if (strnlen(product, kProductSize) == kProductSize ||
        strnlen(xmlOverlayIds, kXmlFieldSize) == kXmlFieldSize ||
        strnlen(xmlHwVersion, kXmlFieldSize) == kXmlFieldSize) {
        __builtin_trap();
    }
    std::vector<android::String16> list;
    _getHardwareInfo(list);
    return 0;
}
