// Peripheral probes: which touch panel, display and camera sensor are really fitted,
// asked of the sysfs, device-tree and video sub-device nodes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace com {
namespace qv {
namespace hardwareInfo {

// The whole file as bytes; empty when it is missing (logged) or empty.
std::vector<char> readEntireFile(const std::string& path);

// Each probe: true with `out` replaced by the fitted part's identity, false with `out`
// untouched. Touch panel: "TYPE-ID"; display: one whole entry of the board's "lcd"
// list; camera: the sensor name the camera module reports.
bool getTpInfo(std::string& out);
bool getLcdInfoFromXml(std::string& out);
bool getInternalCameraInfo(std::string& out);

// The 0 or 1 of the GPIO that a dsi,id device-tree node names, exporting the GPIO for
// the read when its value node is not there yet.
bool getGpioValFromDsiId(const std::string& path, int& value);

// The touch panel info text of one source ("key:value" lines, keys "type" and "id")
// turned into "TYPE-ID"; getTpInfo's parsing step.
bool parseTpInfo(const std::vector<char>& content, std::string& out);

// The sensor name at the start of a camera information record: the text up to its NUL,
// or the whole record when the module wrote no NUL.
std::string cameraNameFromRecord(const char* record, size_t size);

// The probes as the match and the time stamp check call them; the device's probes
// unless a caller that must not reach the device (a fuzz target) brings its own.
struct PeripheralProbes {
    bool (*tp)(std::string& out);
    bool (*lcd)(std::string& out);
    bool (*camera)(std::string& out);
};
extern const PeripheralProbes kDeviceProbes;

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
