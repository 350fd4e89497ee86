// Board identity and hardware catalogue: the module's process-wide peripheral table,
// filled once at start-up from the properties and /vendor/etc/hardwareInfo.xml.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLDocument;
}

namespace com {
namespace qv {
namespace hardwareInfo {

// The id of a peripheral type is the position of its record in peripheralTable.
enum PeripheralType : uint8_t {
    WIFI = 0,
    CODEC,
    TP,
    INTERNAL_CAMERA,
    USB_CAMERA,
    BT,
    LCD,
    SWITCH,
    EMMC,
    LED_IC,
    KEYBOARD_IC,
    PERIPHERAL_TYPE_COUNT
};

// matchFlag values during a hardware match.
enum : uint8_t { MATCH_NONE = 0, MATCH_OK = 1, MATCH_UNMATCHED = 2 };

constexpr size_t kTypeNameSize = 128;
constexpr size_t kPeripheralNameSize = 128;
constexpr size_t kProductSize = 32;
constexpr size_t kXmlFieldSize = 64;

struct PeripheralInfo {
    uint8_t type;
    char typeName[kTypeNameSize];              // "wifi", "codec", ...
    char peripheralName[kPeripheralNameSize];  // the board's names; "null" = none fitted
    uint8_t matchFlag;                         // working state of the match
};

// Module state. Written only by initHardwareInfo on the main thread before the service
// is registered (then read without a lock), except matchFlag (the match, under its lock)
// and otaTimeStamp (setOtaTimestamp; atomic, so a match sees the old or the new value).
extern PeripheralInfo peripheralTable[PERIPHERAL_TYPE_COUNT];
extern char product[kProductSize];
extern int32_t overlayId;  // -1: none or unknown
extern char xmlOverlayIds[kXmlFieldSize];
extern char xmlHwVersion[kXmlFieldSize];
extern int32_t hardwareIndex;  // -1: unknown
extern std::atomic<int64_t> otaTimeStamp;

extern const char* const kHardwareCataloguePath;  // "/vendor/etc/hardwareInfo.xml"

// The record whose typeName is exactly `name`, or nullptr.
PeripheralInfo* findPeripheral(const char* name);
// Whether a peripheralName (or a package's names text) is the text "null".
bool isNullName(const char* name);

// Reads the board's index and overlay id, applies the catalogue, dumps the table.
void initHardwareInfo();

// The catalogue steps of initHardwareInfo on a parsed document: the root's "product",
// then every "hardwre_info" element with the board's index, in document order.
void applyHardwareCatalogue(const tinyxml2::XMLDocument& document);

// True when the hardware match is switched off by "ro.vendor.ota_skip_hw_info" or,
// without a hardware id, by "ro.vendor.ota_skip_hw_info_no_hwid".
bool isSkipHw();

// Logs the table and the board identity.
void dump_hardware();

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
