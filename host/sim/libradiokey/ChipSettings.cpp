// The [radiokey] section: one table of keys and ranges, checked at the board's start and
// read by the chip.
#include "ChipSettings.h"

#include <climits>

namespace qvhw {
namespace simchip {
namespace {

struct Key {
    const char* name;
    int Settings::*field;
    long min;
    long max;
};
constexpr Key kKeys[] = {
        {"chip_status", &Settings::chipStatus, INT32_MIN, INT32_MAX},
        {"rssi_dbm", &Settings::rssiDbm, -200, 0},
        {"init_delay_ms", &Settings::initDelayMs, 0, 60000},
        {"reset_delay_ms", &Settings::resetDelayMs, 0, 60000},
};

}  // namespace

bool checkSettings(const BoardConfig& config, std::string* error) {
    std::vector<BoardConfig::KeySpec> specs;
    for (const Key& key : kKeys) specs.push_back({key.name, true, key.min, key.max});
    return config.checkKeys("radiokey", specs, error);
}

Settings readSettings(const BoardConfig& config, std::vector<std::string>* problems) {
    Settings s;
    if (!config.hasSection("radiokey")) {
        s.present = false;
        s.chipStatus = kNoChipStatus;
        return s;
    }
    for (const Key& key : kKeys) {
        long value = 0;
        std::string error;
        if (!config.getInt("radiokey", key.name, s.*key.field, &value, &error)) {
            problems->push_back(error);
            continue;
        }
        if (value < key.min || value > key.max) {
            const BoardConfig::Entry* entry = config.find("radiokey", key.name);
            problems->push_back(config.where(*entry) + key.name + " out of range");
            continue;
        }
        s.*key.field = static_cast<int>(value);
    }
    return s;
}

}  // namespace simchip
}  // namespace qvhw
