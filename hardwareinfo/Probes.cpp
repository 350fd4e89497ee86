// Peripheral probes: touch panel info, the display id (register, flag or GPIOs), the
// camera module's information request.
#define LOG_TAG "HardwareInfoService"

#include "hardwareinfo/Probes.h"

#include <fcntl.h>
#include <log/log.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/Text.h"

namespace com {
namespace qv {
namespace hardwareInfo {

namespace {

// Finds out which touch panel, display and camera sensor are fitted, from kernel nodes and a video
// ioctl. File reads go through readEntireFile, where an empty result stands for both a missing and
// an empty file, and each probe moves on to its next source or gives up on that. The display probe
// first gets a numeric id, then looks it up in peripheralTable, so initHardwareInfo has to run
// before it. Reading a display id over GPIOs exports and unexports them, so two such probes must
// not overlap; the match holds its lock for this.
const char* const kTpInfoSources[] = {
        "/sys/class/tpinfo/tpinfo_ic_info",
        "/sys/class/i2c-dev/i2c-2/device/2-005d/tp_ic_info",
};
const char kLcdIdPath[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/id";
const char kLcdFlagPath[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/hwid-flag";
const char kDsiId1Path[] = "/proc/device-tree/dsi@ff450000/dsi,id1";
const char kDsiId2Path[] = "/proc/device-tree/dsi@ff450000/dsi,id2";
const char kGpioExportPath[] = "/sys/class/gpio/export";
const char kGpioUnexportPath[] = "/sys/class/gpio/unexport";

// The camera module's information request: _IOR('V', 192, 3766 bytes), the sensor name
// at the start of the record.
struct CameraModuleInfo {
    char data[3766];
};
// The number follows from the record size: read direction 0x80000000, size 3766 = 0xEB6 in the
// bits from 16 up, 'V' = 0x56 and 192 = 0xC0 give 0x8EB656C0. Changing the array in
// CameraModuleInfo changes the request, and the assertion then stops the build.
constexpr unsigned long kCameraInfoRequest = 0x8EB656C0;
static_assert(_IOR('V', 192, CameraModuleInfo) == kCameraInfoRequest, "camera request");
constexpr int kCameraSubdevCount = 10;

// Device-tree cells store the highest byte first, so 00 00 00 2A reads as 42. The size is not
// checked here: the caller must pass at least four bytes. Going through unsigned char keeps a byte
// of 0x80 or more from being sign-extended into the others.
uint32_t bigEndian32(const std::vector<char>& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// One open-write-close; only a node that cannot be opened counts as a failure (a write
// the kernel refuses, such as exporting a GPIO the board lacks, shows in the next step).
bool writeNode(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    return true;
}

std::string gpioPath(uint32_t gpio, const char* node) {
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + node;
}

// First source of the display id. It takes exactly three bytes: 12 34 56 gives 0x12345600, which
// is 305419776, the decimal number the board's list has to carry. On false the id is left alone
// and the next source is tried.
bool lcdIdByRegister(int32_t* id) {
    std::vector<char> bytes = readEntireFile(kLcdIdPath);
    if (bytes.size() != 3) return false;
    ALOGD("get lcd info from %s", kLcdIdPath);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Three 0xFF bytes are not taken as an id; the false answer sends getLcdInfoFromXml on to the
    // flag node.
    if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF) return false;
    // The three register bytes fill the upper three bytes of the id.
    *id = static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8);
    ALOGI("Try to get lcd id by reg");
    return true;
}

// Second source: a four-byte cell that holds the id itself, unshifted, unlike the register bytes.
bool lcdIdByFlag(int32_t* id) {
    std::vector<char> bytes = readEntireFile(kLcdFlagPath);
    if (bytes.size() == 4) {
        uint32_t value = bigEndian32(bytes);
        ALOGD("val: 0x%x", value);
        ALOGD("flag: 0x%x", value);
        // A cell with the top bit set is refused, so 0xFFFFFFFF (-1) leads on to the GPIOs, while
        // 0 is a valid id.
        if (static_cast<int32_t>(value) >= 0) {
            ALOGI("Try to get lcd id by hwid-flag");
            *id = static_cast<int32_t>(value);
            return true;
        }
    }
    ALOGE("Fail to get flag from hwid-flag");
    return false;
}

// Last source: two GPIO levels form a two-bit id from 0 to 3, with id1 as the high bit, so id1 = 1
// and id2 = 0 give 2. Both must be readable; when the first fails, the second GPIO is not touched.
bool lcdIdByGpios(int32_t* id) {
    int bit1 = 0;
    int bit0 = 0;
    if (getGpioValFromDsiId(kDsiId1Path, bit1) && getGpioValFromDsiId(kDsiId2Path, bit0)) {
        *id = bit1 * 2 + bit0;
        ALOGI("Try to get lcd id by dsi-id");
        return true;
    }
    ALOGE("Fail to get dsi id");
    ALOGE("Fail to get lcd id, no more feedback");
    ALOGE("Fail to get lcdid");
    return false;
}

}  // namespace

// The order must follow the fields of PeripheralProbes (tp, lcd, camera). The three functions have
// the same signature, so the compiler would accept a swapped pair.
const PeripheralProbes kDeviceProbes = {getTpInfo, getLcdInfoFromXml, getInternalCameraInfo};

// Reads in blocks until fread returns 0, so the size need not be known beforehand. A read error
// ends the loop just as the end of the file does, and the bytes read so far are returned.
std::vector<char> readEntireFile(const std::string& path) {
    std::vector<char> bytes;
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        ALOGW("Unable to open file: %s", path.c_str());
        return bytes;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    fclose(file);
    return bytes;
}

// The lines "type:abc" and "id: 7" give "abc-7". The id is trimmed but the type is kept as it
// stands, and a repeated key takes the last value. Without an id line the number stays -1. Any
// other key refuses the whole text, and so does an empty line between two others, whose key is
// empty.
bool parseTpInfo(const std::vector<char>& content, std::string& out) {
    std::string type;
    int32_t id = -1;
    for (const std::string& line : splitPieces(std::string(content.begin(), content.end()), '\n')) {
        size_t colon = line.find(':');
        std::string key = line.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        ALOGD("tp_ic_info: key=%s, value=%s", key.c_str(), value.c_str());
        if (key == "type") {
            type = value;
        } else if (key == "id") {
            id = toInt32(trimWhite(value));
        } else {
            ALOGE("fail to take tp info");
            return false;
        }
    }
    out = type + "-" + std::to_string(id);
    ALOGI("take tp info: %s", out.c_str());
    return true;
}

bool getTpInfo(std::string& out) {
    for (const char* source : kTpInfoSources) {
        std::vector<char> content = readEntireFile(source);
        if (content.empty()) continue;
        ALOGD("get tp info from %s", source);
        // A source with content decides: a malformed first source is not passed over.
        return parseTpInfo(content, out);
    }
    ALOGE("get tp info error: tpinfo_ic_info not found");
    return false;
}

// The first source that yields an id decides: if the board's list lacks that id, the remaining
// sources are not asked. With id 2 and the list "aaa-1,bbb-2" the answer is "bbb-2".
bool getLcdInfoFromXml(std::string& out) {
    int32_t id = -1;
    if (!lcdIdByRegister(&id) && !lcdIdByFlag(&id) && !lcdIdByGpios(&id)) return false;

    for (const std::string& entry : splitPieces(peripheralTable[LCD].peripheralName, ',')) {
        std::vector<std::string> pieces = splitPieces(entry, '-');
        // No pieces come back only for an empty entry, such as the middle one of "aaa-1,,bbb-2".
        if (pieces.empty()) {
            ALOGW("LCD info is not in IC-ID format.");
            continue;
        }
        if (pieces.size() < 2) {
            ALOGW("LCD info is not parse ID. %s", entry.c_str());
            continue;
        }
        // Since '-' separates the pieces, no minus sign gets here. An id with the top bit set is
        // negative and matches through its unsigned decimal, which toInt32 cuts to 32 bits:
        // register bytes 80 00 00 match 2147483648.
        if (toInt32(trimWhite(pieces[1])) == id) {
            // The entry is passed on unchanged, because applyProbeRule compares it with the
            // package's names character by character.
            out = entry;
            return true;
        }
        ALOGE("Failed to convert %s to int", pieces[1].c_str());
    }
    return false;
}

bool getGpioValFromDsiId(const std::string& path, int& value) {
    std::vector<char> node = readEntireFile(path);
    if (node.empty()) {
        ALOGE("Fail to open dsi id: %s", path.c_str());
        return false;
    }
    if (node.size() < 4) {
        // A device-tree cell is four bytes; a shorter property names no GPIO.
        ALOGE("Invalid dsi id: %s holds %zu bytes, a GPIO number needs 4", path.c_str(),
              node.size());
        return false;
    }
    uint32_t gpio = bigEndian32(node);
    // The comparison is unsigned, so it also refuses cells with the top bit set, which the log
    // line then shows as negative numbers.
    if (gpio >= 128) {
        ALOGE("Invalid gpio: %d", static_cast<int>(gpio));
    } else {
        std::string valuePath = gpioPath(gpio, "value");
        std::vector<char> text = readEntireFile(valuePath);
        // A GPIO whose value is already readable is used as it is: its direction is not changed
        // and it is not unexported afterwards.
        bool readable = !text.empty();
        if (!readable) {
            ALOGW("Unable to open gpio path: %s, ready to export", valuePath.c_str());
            // The order matters: the export makes the gpioN directory appear, the direction node
            // inside it can then be set to input, and only after that is the level read.
            if (!writeNode(kGpioExportPath, std::to_string(gpio))) {
                ALOGE("Failed to export gpio: %d", static_cast<int>(gpio));
            } else if (!writeNode(gpioPath(gpio, "direction"), "in")) {
                ALOGE("Failed to set gpio direction: %d", static_cast<int>(gpio));
            } else {
                text = readEntireFile(valuePath);
                if (text.empty()) {
                    // The GPIO stays exported: nothing is known about its state.
                    ALOGE("Unable to get gpio val: %s", valuePath.c_str());
                } else {
                    // Undoes the export made above. The level is already in text, so the outcome
                    // of this write does not affect the answer.
                    writeNode(kGpioUnexportPath, std::to_string(gpio));
                    readable = true;
                }
            }
        }
        if (readable) {
            std::string raw(text.begin(), text.end());
            int32_t level = toInt32(trimWhite(raw));
            // The node's text "1\n" is trimmed and read as 1. Refusing other numbers keeps the id
            // that lcdIdByGpios builds within 0 to 3.
            if (level == 0 || level == 1) {
                ALOGD("Read hw id gpios val (dis,id:val)(%d:%d) from %s", static_cast<int>(gpio),
                      level, path.c_str());
                value = level;
                return true;
            }
            ALOGE("Failed to convert %s to int", raw.c_str());
        }
    }
    ALOGE("Fail to get gpio value from gpio: %d", static_cast<int>(gpio));
    return false;
}

std::string cameraNameFromRecord(const char* record, size_t size) {
    return std::string(record, strnlen(record, size));
}

// Tries sub-devices 0 to 9 and takes the first that accepts the request; nodes that cannot be
// opened or refuse it are passed over. An accepted request with an empty name still counts as
// success, so callers that need a name must check for one.
bool getInternalCameraInfo(std::string& out) {
    for (int n = 0; n < kCameraSubdevCount; ++n) {
        char path[32];
        snprintf(path, sizeof path, "/dev/v4l-subdev%d", n);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        CameraModuleInfo info;
        // Zeroed so that a name shorter than the record ends at a NUL even if the driver fills
        // only part of it.
        memset(&info, 0, sizeof info);
        int rc = ioctl(fd, kCameraInfoRequest, &info);
        close(fd);
        if (rc >= 0) {
            out = cameraNameFromRecord(info.data, sizeof info.data);
            return true;
        }
    }
    return false;
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
