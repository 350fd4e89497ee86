// Update time stamp check.
#define LOG_TAG "HardwareInfoService"

#include "hardwareinfo/Timestamp.h"

#include <log/log.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/Text.h"

namespace com {
namespace qv {
namespace hardwareInfo {

// Decides whether an update is recent enough for the fitted parts, as the match's fallback when a
// name did not fit. The update's time is stored in the module state by _setOtaTimestamp and loaded
// by the match, which passes it on by value. The check reads a file of sections, asks the matching
// probe at each section header, collects the times listed for the fitted parts, and accepts only
// an update later than the largest of them. A time of 0 is refused, so a time has to be set before
// the match can accept this way.
const char* const kHardwareTimestampPath = "/vendor/etc/hardware_timestamp.txt";

namespace {

// One line of the file that names a fitted part: its section, kept for the log, and its time.
struct PeripheralTimestamp {
    std::string peripheralType;
    int64_t earliestSupportTime;
};

// Section names whose part no probe reports.
const char* const kUnprobedSections[] = {"WIFI",   "CODEC", "USB_CAMERA", "BT",
                                         "SWITCH", "EMMC",  "LED_IC",     "KEYBOARD_IC"};

// Affects only the log: a listed name and an unknown one both leave the probe null and refuse the
// check, but only the unknown one is reported as invalid.
bool isUnprobedSection(const std::string& name) {
    for (const char* section : kUnprobedSections) {
        if (name == section) return true;
    }
    return false;
}

}  // namespace

void _setOtaTimestamp(int64_t timestamp) {
    otaTimeStamp.store(timestamp);
}

bool _isLaterTimestamp(int64_t otaTimeStamp) {
    return _isLaterTimestamp(otaTimeStamp, kDeviceProbes);
}

// The parameter hides the module variable of the same name, so one check works with a single value
// even if another thread sets a new time meanwhile.
bool _isLaterTimestamp(int64_t otaTimeStamp, const PeripheralProbes& probes) {
    if (otaTimeStamp == 0) {
        ALOGD("Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)");
        return false;
    }
    ALOGD("otaTimeStamp is %" PRId64, otaTimeStamp);
    std::vector<char> content = readEntireFile(kHardwareTimestampPath);
    if (content.empty()) {
        ALOGE("Fail to open %s", kHardwareTimestampPath);
        return false;
    }
    return checkHardwareTimestamps(content, kHardwareTimestampPath, otaTimeStamp, probes);
}

// Example: with "abc-7" fitted, the section "--TP" with the lines "abc-7,100" and "abc-8,300"
// yields the single time 100, so an update at 150 is accepted.
bool checkHardwareTimestamps(const std::vector<char>& content, const char* path,
                             int64_t otaTimeStamp, const PeripheralProbes& probes) {
    ALOGI("get timestamp info from %s", path);
    std::string section;
    // Holds the fitted part of the current section, replaced by the probe at each header. Before
    // the first header it is empty, so lines that start with a name are passed over there.
    std::string boardName;
    std::vector<PeripheralTimestamp> records;

    for (const std::string& line : splitPieces(std::string(content.begin(), content.end()), '\n')) {
        if (line.compare(0, 2, "--") == 0) {
            section = line.substr(2);
            if (section.empty()) {
                ALOGE("Fail to find PeripheralType after \"--\" in %s", path);
                return false;
            }
            bool (*probe)(std::string&) = nullptr;
            if (section == "TP") {
                probe = probes.tp;
            } else if (section == "LCD") {
                probe = probes.lcd;
            } else if (section == "INTERNAL_CAMERA") {
                probe = probes.camera;
            } else if (!isUnprobedSection(section)) {
                ALOGE("Invalid Peripheral Type: %s", section.c_str());
            }
            // A section whose part no probe reports cannot show that the package knows
            // the fitted part, so it refuses the check like a failing probe does: the
            // check can only accept a package for parts it has identified.
            if (probe == nullptr || !probe(boardName)) {
                ALOGE("Fail to find %s in borad", section.c_str());
                return false;
            }
            continue;
        }
        size_t comma = line.find(',');
        // Tested before the name, so a line without a comma refuses the check even if it concerns
        // another part; an empty line in the middle does the same.
        if (comma == std::string::npos) {
            ALOGE("Fail to parse %s because cannot find \",\"", path);
            return false;
        }
        // The whole text before the comma must equal the probe's answer: "abc-70" is not taken for
        // "abc-7", and blanks count.
        if (line.compare(0, comma, boardName) != 0) continue;
        std::string time = line.substr(comma + 1);
        if (time.empty()) ALOGE("Fail to get timestamp in %s", path);
        records.push_back({section, toInt64(time)});
    }

    // Reached only when the probe of each section in the file succeeded; no line named a fitted
    // part, so there is no time to hold against the update.
    if (records.empty()) {
        ALOGI("otaTimeStamp Match success: cannot find the timestamps of the board peripherals "
              "in %s, default match success",
              path);
        return true;
    }
    ALOGI(">>>hardware timestamp Dump Begin");
    // Starts from the first record rather than 0, so the result is the true maximum whatever the
    // sign of the times.
    int64_t maxEarliestSupportTime = records.front().earliestSupportTime;
    for (const PeripheralTimestamp& record : records) {
        ALOGI("Peripheral Type:  %s", record.peripheralType.c_str());
        ALOGI("Earliest Support Time: %" PRId64, record.earliestSupportTime);
        if (record.earliestSupportTime > maxEarliestSupportTime) {
            maxEarliestSupportTime = record.earliestSupportTime;
        }
    }
    ALOGI("<<<hardware timestamp Dump End");
    // The update has to be strictly later: at a maximum of 100, 100 is refused and 101 accepted.
    // One part with a later time is enough to refuse.
    if (maxEarliestSupportTime >= otaTimeStamp) {
        ALOGI("otaTimeStamp Match failed: otaTimeStamp(%" PRId64
              ") earlier than  maxEarliestSupportTime(%" PRId64 ")",
              otaTimeStamp, maxEarliestSupportTime);
        return false;
    }
    ALOGI("otaTimeStamp Match success: otaTimeStamp(%" PRId64
          ") later than  maxEarliestSupportTime(%" PRId64 ")",
          otaTimeStamp, maxEarliestSupportTime);
    return true;
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
