// Hardware match: overlay, name and probe rules, the final scan and the time stamp
// fallback.
#define LOG_TAG "HardwareInfoService"

#include "hardwareinfo/HardwareMatch.h"

#include <cutils/properties.h>
#include <log/log.h>
#include <utils/String8.h>

#include <cstring>
#include <mutex>
#include <string>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/Text.h"
#include "hardwareinfo/Timestamp.h"

namespace com {
namespace qv {
namespace hardwareInfo {

namespace {

const char kTimestampCheckProperty[] = "ro.vendor.ota_enter_timestamp_check";
// The sensor that boards without a second camera supplier carry.
const char kDefaultCamera[] = "gc5035";

// The matchFlag fields are the match's working state, shared by every binder thread:
// one lock keeps whole matches apart, so each answer and each match's log lines are
// those of a match run alone (the lines of one match are never interleaved with
// another's). Every probe call of the module runs under it, which also keeps the GPIO
// export, direction and unexport steps of two matches from overlapping.
std::mutex gMatchLock;

struct ProbeRule {
    const char* type;
    bool (*PeripheralProbes::*probe)(std::string&);
    const char* failureLine;
    const char* resultName;  // the result line is "NAME: match" or "NAME: unmatch"
};

const ProbeRule kProbeRules[] = {
        {"tp", &PeripheralProbes::tp, "Fail to get tpinfo", "isTpMatchByTpInfo"},
        {"lcd", &PeripheralProbes::lcd, "Fail to get lcd info", "isLcdMatchByHwId"},
        {"internal_camera", &PeripheralProbes::camera, "Fail to get internal camera",
         "isInternalCameraMatch"},
};

std::string toUtf8(const android::String16& entry) {
    android::String8 utf8(entry);
    return std::string(utf8.c_str(), utf8.size());
}

void applyNameRule(PeripheralInfo& record, const std::string& type, const std::string& names) {
    if (isNullName(record.peripheralName)) {
        if (names == "null") {
            record.matchFlag = MATCH_NONE;
        } else {
            record.matchFlag = MATCH_UNMATCHED;
            ALOGI("isPeripheralMatch,typeName:%s,%s given,null inited,add abiltiy...", type.c_str(),
                  names.c_str());
        }
        return;
    }
    // Each board name only has to occur somewhere in the package's text.
    for (const std::string& piece : splitAtAny(record.peripheralName, " ,*")) {
        if (names.find(piece) == std::string::npos) {
            ALOGE("isPeripheraloneByOneMatch:peripheralNameInited:%s not match "
                  "peripheralNameOta:%s",
                  record.peripheralName, names.c_str());
            record.matchFlag = MATCH_UNMATCHED;
            ALOGE("isPeripheralMatch,typeName:%s,%s inited,%s given", type.c_str(),
                  record.peripheralName, names.c_str());
            return;
        }
    }
    record.matchFlag = MATCH_OK;
}

// The probe can only raise the flag: a package naming the fitted part is accepted even
// when the catalogue lists other parts.
void applyProbeRule(const ProbeRule& rule, const PeripheralProbes& probes, PeripheralInfo& record,
                    const std::string& names) {
    std::string fitted;
    if (!(probes.*rule.probe)(fitted)) {
        ALOGE("%s", rule.failureLine);
    } else {
        bool camera = record.type == INTERNAL_CAMERA;
        for (std::string piece : splitPieces(names, ',')) {
            if (camera && piece == "null") piece = kDefaultCamera;
            if (piece == fitted) {
                record.matchFlag = MATCH_OK;
                break;
            }
        }
    }
    ALOGI("%s: %s", rule.resultName, record.matchFlag == MATCH_OK ? "match" : "unmatch");
}

// Steps 3 to 8 of a match, under gMatchLock.
bool matchEntries(const std::vector<std::string>& entries, const PeripheralProbes& probes) {
    for (PeripheralInfo& record : peripheralTable) record.matchFlag = MATCH_UNMATCHED;

    for (const std::string& entry : entries) {
        // Entries beyond the working limits are refused rather than cut: a cut entry
        // would match names the package never gave.
        if (entry.size() > kMaxEntryBytes) {
            ALOGE("peripherals entry of %zu bytes is longer than %zu: %s", entry.size(),
                  kMaxEntryBytes, entry.c_str());
            return false;
        }
        size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            ALOGE("peripherals entry without \":\": %s", entry.c_str());
            return false;
        }
        std::string type = entry.substr(0, colon);
        std::string names = entry.substr(colon + 1);

        if (type == "overlay_id" && overlayId != -1) {
            if (names.size() > kMaxOverlayIdsBytes) {
                ALOGE("overlay ids(%s) of %zu bytes are longer than %zu", names.c_str(),
                      names.size(), kMaxOverlayIdsBytes);
                return false;
            }
            bool found = containsOverlayId(names, overlayId);
            ALOGI("isMatchoverlayId:%d", found ? 1 : 0);
            if (!found) {
                ALOGE("overlay ids(%s) not include the one(%d) on boards", names.c_str(),
                      overlayId);
                return false;
            }
        }

        PeripheralInfo* record = findPeripheral(type.c_str());
        // A type with an embedded NUL only looks like a type name to strcmp.
        if (record != nullptr && type.size() != strlen(record->typeName)) record = nullptr;
        if (record == nullptr) continue;
        applyNameRule(*record, type, names);
        for (const ProbeRule& rule : kProbeRules) {
            if (type == rule.type) {
                applyProbeRule(rule, probes, *record, names);
                break;
            }
        }
    }

    const PeripheralInfo* unmatched = nullptr;
    for (const PeripheralInfo& record : peripheralTable) {
        if (!isNullName(record.peripheralName) && record.matchFlag == MATCH_UNMATCHED) {
            unmatched = &record;
            break;
        }
    }
    if (unmatched == nullptr) return true;
    ALOGI("%s flag is unmatch", unmatched->typeName);

    char value[PROPERTY_VALUE_MAX];
    property_get(kTimestampCheckProperty, value, "false");
    if (strcmp(value, "true") != 0) {
        ALOGI("skip hw timestamp check, beacause %s is not set to true", kTimestampCheckProperty);
        return false;
    }

    // The time stamp file knows one camera supplier; a board with another sensor cannot
    // be judged by it.
    std::string camera;
    probes.camera(camera);
    if (!camera.empty() && camera != kDefaultCamera) {
        ALOGI("enter hw timestamp failue, beacause is two supply camera");
        return false;
    }
    return _isLaterTimestamp(otaTimeStamp.load(), probes);
}

}  // namespace

bool _getHardwareInfo(std::vector<android::String16>& list) {
    for (const PeripheralInfo& record : peripheralTable) {
        // Built without a fixed buffer: a long catalogue value (up to 127 characters)
        // is reported whole rather than cut to a name the board does not carry.
        std::string entry = std::string(record.typeName) + ":" + record.peripheralName;
        list.emplace_back(entry.c_str(), entry.size());
    }
    ALOGI("service get peripherals(index=%d,overlay id=%d,xml hwVersions=%s,product:%s):",
          hardwareIndex, overlayId, xmlHwVersion, product);
    for (const android::String16& entry : list) ALOGI("%s", toUtf8(entry).c_str());
    return true;
}

bool _isMatchHardwareInfo(const std::vector<android::String16>& list) {
    return _isMatchHardwareInfo(list, kDeviceProbes);
}

bool _isMatchHardwareInfo(const std::vector<android::String16>& list,
                          const PeripheralProbes& probes) {
    std::lock_guard<std::mutex> lock(gMatchLock);
    if (isSkipHw()) return true;

    std::vector<std::string> entries;
    entries.reserve(list.size());
    for (const android::String16& entry : list) entries.push_back(toUtf8(entry));

    ALOGI("service get match peripherals,peripherals given:");
    for (const std::string& entry : entries) ALOGI("%s", entry.c_str());
    ALOGI("service  hardwareInfo inited:");
    dump_hardware();
    return matchEntries(entries, probes);
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
