// Update time stamp check: the package's time stamp against the earliest supported time
// of every fitted part in /vendor/etc/hardware_timestamp.txt.
#pragma once

#include <cstdint>
#include <vector>

#include "hardwareinfo/Probes.h"

namespace com {
namespace qv {
namespace hardwareInfo {

extern const char* const kHardwareTimestampPath;  // "/vendor/etc/hardware_timestamp.txt"

// True when `otaTimeStamp` is later than every time listed for the board's fitted parts.
bool _isLaterTimestamp(int64_t otaTimeStamp);
bool _isLaterTimestamp(int64_t otaTimeStamp, const PeripheralProbes& probes);

// Stores the package's time stamp for later matches.
void _setOtaTimestamp(int64_t timestamp);

// The check on the file's content (read from `path`, named in the log lines): from the
// "get timestamp info from" line to the answer.
bool checkHardwareTimestamps(const std::vector<char>& content, const char* path,
                             int64_t otaTimeStamp, const PeripheralProbes& probes);

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
