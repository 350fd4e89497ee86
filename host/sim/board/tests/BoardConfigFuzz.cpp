// Fuzz target: the board description parser (hardware.conf) and its readers on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BoardConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qvhw::BoardConfig config;
    std::string error;
    if (!qvhw::BoardConfig::parse("hardware.conf", text, &config, &error)) {
        // A refusal always says where and why.
        if (error.rfind("hardware.conf:", 0) != 0) abort();
        return 0;
    }
    // Every entry the parser kept is found again under its section and key, and reads as
    // an integer or is refused with its place.
    for (const char* section : {"board", "leds", "gpio", "camera", "radiokey", "zigbee"}) {
        for (const qvhw::BoardConfig::Entry& entry : config.entries(section)) {
            const qvhw::BoardConfig::Entry* found = config.find(section, entry.key);
            if (found == nullptr || found->key != entry.key) abort();
            long value = 0;
            std::string why;
            if (!config.getInt(section, entry.key, 0, &value, &why) && why.empty()) abort();
            config.where(entry);
        }
    }
    return 0;
}
