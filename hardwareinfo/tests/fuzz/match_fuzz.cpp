// Fuzz target: package entry lists (one entry a line, UTF-8 or raw UTF-16) matched on
// a board with names in every probed type; the probes report fixed parts.
#include <tinyxml2.h>
#include <utils/String16.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/HardwareMatch.h"

using namespace com::qv::hardwareInfo;

namespace {

bool tp(std::string& out) {
    out = "gt-3";
    return true;
}
// Reports failure and leaves out alone, so matching also runs with a probe that gives no part.
bool lcd(std::string& out) {
    return false;
}
bool camera(std::string& out) {
    out = "gc5035";
    return true;
}

const PeripheralProbes kProbes = {tp, lcd, camera};

void setUpBoard() {
    // These equal the index and overlay_id in the document below and are set before it is applied,
    // since the catalogue walk selects by them.
    hardwareIndex = 1;
    overlayId = 5;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.Parse(R"(<x product="qv"><hardwre_info index="1" overlay_id="5" hw_version="v">
<hw Peripheral="wifi">w1 w2</hw><hw Peripheral="tp">gt-1,gt-3</hw>
<hw Peripheral="internal_camera">gc5035</hw><hw Peripheral="emmc">e*1</hw>
</hardwre_info></x>)");
    applyHardwareCatalogue(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs on the first input only; later inputs reuse the board it set up.
    static bool ready = (setUpBoard(), true);
    (void)ready;
    std::vector<android::String16> list;
    // 0xFF never occurs in valid UTF-8, so this marker takes no valid text from the other branch.
    if (size > 0 && data[0] == 0xFF) {
        // Raw UTF-16 units, entries split at unit 0x000A.
        std::u16string units;
        // Units are little-endian and an odd last byte is dropped: FF 41 00 0A 00 42 00 gives the
        // entries A and B.
        for (size_t i = 1; i + 1 < size; i += 2) {
            char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
            if (unit == u'\n') {
                list.emplace_back(units.data(), units.size());
                units.clear();
            } else {
                units.push_back(unit);
            }
        }
        list.emplace_back(units.data(), units.size());
    } else {
        std::string text(reinterpret_cast<const char*>(data), size);
        size_t pos = 0;
        // The <= keeps the entry after the last newline even when it is empty, so an empty input
        // still gives one empty entry.
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            list.emplace_back(text.data() + pos, end - pos);
            pos = end + 1;
        }
    }
    _isMatchHardwareInfo(list, kProbes);
    return 0;
}
