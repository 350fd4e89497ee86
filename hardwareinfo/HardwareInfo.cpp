// Board identity and hardware catalogue.
#define LOG_TAG "HardwareInfoService"

#include "hardwareinfo/HardwareInfo.h"

#include <cutils/properties.h>
#include <log/log.h>
#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardwareinfo/Text.h"

namespace com {
namespace qv {
namespace hardwareInfo {

#define PERIPHERAL(id, name) \
    { id, name, "null", 0 }
PeripheralInfo peripheralTable[PERIPHERAL_TYPE_COUNT] = {
        PERIPHERAL(WIFI, "wifi"),
        PERIPHERAL(CODEC, "codec"),
        PERIPHERAL(TP, "tp"),
        PERIPHERAL(INTERNAL_CAMERA, "internal_camera"),
        PERIPHERAL(USB_CAMERA, "usb_camera"),
        PERIPHERAL(BT, "bt"),
        PERIPHERAL(LCD, "lcd"),
        PERIPHERAL(SWITCH, "switch"),
        PERIPHERAL(EMMC, "emmc"),
        PERIPHERAL(LED_IC, "led_ic"),
        PERIPHERAL(KEYBOARD_IC, "keyboard_ic"),
};
#undef PERIPHERAL

char product[kProductSize] = "null";
int32_t overlayId = -1;
char xmlOverlayIds[kXmlFieldSize] = "null";
char xmlHwVersion[kXmlFieldSize] = "null";
int32_t hardwareIndex = -1;
std::atomic<int64_t> otaTimeStamp{0};

const char* const kHardwareCataloguePath = "/vendor/etc/hardwareInfo.xml";

namespace {

const char kIndexProperty[] = "ro.vendor.hardwareinfo_index";
const char kDtboProperty[] = "ro.boot.dtbo_overlay_st";
const char kDtboDefault[] = "storageId--1_FindIdOK_overlayId--1-OK";
const char kSkipProperty[] = "ro.vendor.ota_skip_hw_info";
const char kSkipNoHwIdProperty[] = "ro.vendor.ota_skip_hw_info_no_hwid";

const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// One "%d" conversion of scanf at p: white space, a sign, at least one digit.
bool scanInt(const char*& p, int32_t* out) {
    const char* end = p;
    const int64_t value = scanDecimal(p, &end, nullptr);
    if (end == p) return false;
    *out = static_cast<int32_t>(value);
    p = end;
    return true;
}

bool scanLiteral(const char*& p, const char* literal) {
    size_t n = strlen(literal);
    if (strncmp(p, literal, n) != 0) return false;
    p += n;
    return true;
}

// The property's "storageId-%d_FindIdOK_overlayId-%d-OK" form, read as scanf reads it:
// a number the scan does not reach keeps its -1. Written out by hand because scanf's %d
// is undefined for numbers beyond int.
void scanDtboOverlay(const char* value, int32_t* storageId, int32_t* overlay) {
    const char* p = value;
    if (scanLiteral(p, "storageId-") && scanInt(p, storageId) &&
        scanLiteral(p, "_FindIdOK_overlayId-")) {
        scanInt(p, overlay);
    }
}

// Stores a catalogue text in a fixed field. A text longer than the field is cut at the
// last whole UTF-8 character that fits, and the cut is logged: a cut board name is
// still checked by the match (its pieces must occur in the package's names), whereas
// refusing the value would leave "null", which the match never checks at all.
void storeField(char* field, size_t size, const char* value, const char* what) {
    size_t length = strlen(value);
    if (length >= size) {
        size_t cut = size - 1;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        ALOGE("ERR:%s value of %zu bytes is longer than its %zu-byte field, cut to %zu: %s", what,
              length, size - 1, cut, value);
        length = cut;
    }
    memcpy(field, value, length);
    field[length] = '\0';
}

void applyVariant(const tinyxml2::XMLElement* variant) {
    // An absent overlay_id or hw_version reads as "null", the module's text for unknown;
    // the overlay check then finds no id in it.
    const char* overlayIds = variant->Attribute("overlay_id");
    const char* hwVersion = variant->Attribute("hw_version");
    if (overlayIds == nullptr) overlayIds = "null";
    if (hwVersion == nullptr) hwVersion = "null";
    if (overlayId != -1) {
        bool found = containsOverlayId(overlayIds, overlayId);
        ALOGI("isMatchoverlayId:%d", found ? 1 : 0);
        if (!found) {
            ALOGE("ERR:index=%d is found,but  overlay id is not include, %d in board,read %s",
                  hardwareIndex, overlayId, overlayIds);
        }
    }
    storeField(xmlOverlayIds, sizeof xmlOverlayIds, overlayIds, "overlay_id");
    storeField(xmlHwVersion, sizeof xmlHwVersion, hwVersion, "hw_version");
    ALOGI("index(%d) element is found,overlay_id=%d,read xml overlay id=%s,read xml "
          "hw_version=%s",
          hardwareIndex, overlayId, overlayIds, hwVersion);

    for (const tinyxml2::XMLElement* hw = variant->FirstChildElement("hw"); hw != nullptr;
         hw = hw->NextSiblingElement("hw")) {
        const char* type = hw->Attribute("Peripheral");
        const char* names = hw->GetText();
        PeripheralInfo* record =
                type != nullptr && names != nullptr ? findPeripheral(type) : nullptr;
        if (record == nullptr) {
            ALOGE("ERR:(%s:%s)init err", orNull(type), orNull(names));
            continue;
        }
        storeField(record->peripheralName, sizeof record->peripheralName, names, record->typeName);
    }
}

}  // namespace

PeripheralInfo* findPeripheral(const char* name) {
    for (PeripheralInfo& record : peripheralTable) {
        if (strcmp(record.typeName, name) == 0) return &record;
    }
    return nullptr;
}

bool isNullName(const char* name) {
    return strcmp(name, "null") == 0;
}

void applyHardwareCatalogue(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) {
        // A document of comments only: treated as a catalogue that cannot be read.
        ALOGE("Error opening xml file:%s,err:%s\n", kHardwareCataloguePath, "no root element");
        return;
    }
    // Without "product" the field keeps "null".
    if (const char* name = root->Attribute("product")) {
        storeField(product, sizeof product, name, "product");
    }
    for (const tinyxml2::XMLElement* variant = root->FirstChildElement("hardwre_info");
         variant != nullptr; variant = variant->NextSiblingElement("hardwre_info")) {
        const char* index = variant->Attribute("index");
        if (index == nullptr) {
            // Reading a missing index as 0 would hand this variant's parts to the boards
            // of index 0; the element belongs to no board instead.
            ALOGE("ERR:hardwre_info element without index, skipped");
            continue;
        }
        int32_t value = 0;
        if (!toInt32InRange(index, &value)) {
            // Cut to 32 bits it would be another index (4294967295 would be -1, the
            // boards without an index property): the element belongs to no board.
            ALOGE("ERR:hardwre_info element index %s out of range, skipped", index);
            continue;
        }
        if (value == hardwareIndex) applyVariant(variant);
    }
}

void initHardwareInfo() {
    char value[PROPERTY_VALUE_MAX];

    property_get(kIndexProperty, value, "-1");
    hardwareIndex = toInt32(value);
    ALOGI("parse index prop,index:%d", hardwareIndex);
    if (hardwareIndex == -1) ALOGE("not find index by %s,let index -1", kIndexProperty);

    property_get(kDtboProperty, value, kDtboDefault);
    int32_t storageId = -1;
    int32_t overlay = -1;
    scanDtboOverlay(value, &storageId, &overlay);
    if (overlay == 9 || overlay == 0) {
        ALOGI("overlay_id==0 || overlay_id==9,mean no overlay,change as -1");
        overlay = -1;
    }
    overlayId = overlay;
    ALOGI("parse dtbo st prop,get storage_id:%d,overlay_id:%d", storageId, overlayId);

    if (hardwareIndex == -1) {
        ALOGI("index is -1, let overlay_id as -1,maybe no support hardware fw");
        overlayId = -1;
    }

    {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        // errno is cleared first so that a parse error does not show a stale reason.
        errno = 0;
        if (document.LoadFile(kHardwareCataloguePath) != tinyxml2::XML_SUCCESS) {
            ALOGE("Error opening xml file:%s,err:%s\n", kHardwareCataloguePath, strerror(errno));
        } else {
            applyHardwareCatalogue(document);
        }
    }

    dump_hardware();
}

bool isSkipHw() {
    char value[PROPERTY_VALUE_MAX];
    property_get(kSkipProperty, value, "false");
    if (strcmp(value, "true") == 0) {
        ALOGI("skip  hw match,beacause %s=true", kSkipProperty);
        return true;
    }
    property_get(kSkipNoHwIdProperty, value, "false");
    if (strcmp(value, "true") == 0 && overlayId == -1) {
        ALOGI("skip  hw match,beacause not find overlay id(hw id)");
        return true;
    }
    return false;
}

void dump_hardware() {
    ALOGI(">>>hardware info Dump Begin");
    for (const PeripheralInfo& record : peripheralTable) {
        ALOGI("%s:%s", record.typeName, record.peripheralName);
    }
    ALOGI("hw overLayId:%d", overlayId);
    ALOGI("read xml overLayId:%s", xmlOverlayIds);
    ALOGI("read xml hwVersion:%s", xmlHwVersion);
    ALOGI("index:%d", hardwareIndex);
    ALOGI("product:%s", product);
    ALOGI("<<<hardware info Dump End");
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
