// Hardware match: the board's peripheral list, and whether an update package's list
// of supported peripherals fits the board.
#pragma once

#include <utils/String16.h>

#include <cstddef>
#include <vector>

#include "hardwareinfo/Probes.h"

namespace com {
namespace qv {
namespace hardwareInfo {

// Working limits of one entry of a package's list; an entry beyond them (or without
// ':') refuses the match.
constexpr size_t kMaxEntryBytes = 101;
constexpr size_t kMaxOverlayIdsBytes = 63;

// Appends the board's 11 entries "type:names" in table order. Always true.
bool _getHardwareInfo(std::vector<android::String16>& list);

// True when the package's entries fit the board. Matches run one at a time.
bool _isMatchHardwareInfo(const std::vector<android::String16>& list);
bool _isMatchHardwareInfo(const std::vector<android::String16>& list,
                          const PeripheralProbes& probes);

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
