// Fuzz target: the probes' readers of what the board's drivers hand them: the camera
// module's information record, the display id nodes (register and flag) and the GPIO
// that a dsi,id device-tree cell names, with that GPIO's value node.
//
// The readers open fixed sysfs paths. The target runs in a mount namespace of its own
// (as root, as the tests run in CI) with empty file systems over /sys/bus and
// /sys/class, and writes each input's nodes there: nothing of the machine's own devices
// is read or written. The first byte picks the reader, the rest is split into the node
// contents it reads (a length byte before each but the last). The log goes to a file of
// its own, emptied as it grows.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/Probes.h"

namespace hw = com::qv::hardwareInfo;

namespace {

const char kOfNode[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node";
const char kGpioDir[] = "/sys/class/gpio";
constexpr size_t kCameraRecord = 3766;  // the request's record size

std::string gDir;  // the log's instance folder and the dsi,id cell

void mkdirs(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

void writeFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    if (!bytes.empty() &&
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(fd);
}

// Pieces of the input: a length byte, then that many bytes; the last piece is the rest.
std::string piece(const uint8_t*& data, size_t& size, bool last) {
    size_t n = size;
    if (!last) {
        if (size == 0) return {};
        n = std::min<size_t>(data[0], size - 1);
        ++data;
        --size;
    }
    std::string out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
}

// The previous input's nodes go (the two file systems are the target's own).
void clearNodes() {
    std::error_code ec;
    for (const char* root : {"/sys/bus", "/sys/class"}) {
        for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("probe-fuzz", "/sys/bus", "tmpfs", 0, "size=4m,mode=0755") != 0 ||
        mount("probe-fuzz", "/sys/class", "tmpfs", 0, "size=4m,mode=0755") != 0) {
        fprintf(stderr, "probe_fuzz: needs root for a mount namespace of its own: %s\n",
                strerror(errno));
        abort();
    }
    const char* base = getenv("TMPDIR");
    gDir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
           "/qvhw-probe-fuzz-XXXXXX";
    if (mkdtemp(&gDir[0]) == nullptr) abort();
    setenv("QVHW_DEVICE", gDir.c_str(), 1);
    // The display list that the id is looked up in, as a board's catalogue names it.
    snprintf(hw::peripheralTable[hw::LCD].peripheralName,
             sizeof hw::peripheralTable[hw::LCD].peripheralName, "%s",
             "ili9881c-0,jd9365-1, hx8394-16777216 ,st7701-x,-2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0] % 3;
    ++data;
    --size;
    if (pick == 0) {
        // The record as the module filled it: exactly as long as the input says, so a
        // read past it is caught (a real buffer, as the probe's is, even when empty).
        size_t n = std::min(size, kCameraRecord);
        std::unique_ptr<char[]> record(new char[n]);
        memcpy(record.get(), data, n);
        std::string name = hw::cameraNameFromRecord(record.get(), n);
        if (name.size() > n || name.find('\0') != std::string::npos ||
            name.compare(0, name.size(), record.get(), name.size()) != 0) {
            abort();
        }
    } else if (pick == 1) {
        clearNodes();
        mkdirs(kOfNode);
        writeFile(std::string(kOfNode) + "/id", piece(data, size, false));
        writeFile(std::string(kOfNode) + "/hwid-flag", piece(data, size, true));
        std::string out = "unchanged";
        if (hw::getLcdInfoFromXml(out) == (out == "unchanged")) abort();
    } else {
        clearNodes();
        const std::string cell = piece(data, size, false);
        const std::string value = piece(data, size, true);
        writeFile(gDir + "/dsi-id", cell);
        // The GPIO the cell names gets its value node, or only the export nodes when the
        // value is empty (the reader exports it, as the kernel would add the node).
        if (cell.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(cell.data());
            unsigned gpio =
                    (unsigned{b[0]} << 24 | unsigned{b[1]} << 16 | unsigned{b[2]} << 8 | b[3]) %
                    256;
            const std::string dir = std::string(kGpioDir) + "/gpio" + std::to_string(gpio);
            mkdirs(dir);
            writeFile(std::string(kGpioDir) + "/export", "");
            writeFile(std::string(kGpioDir) + "/unexport", "");
            if (!value.empty()) writeFile(dir + "/value", value);
        }
        int level = -1;
        if (hw::getGpioValFromDsiId(gDir + "/dsi-id", level) && level != 0 && level != 1) abort();
    }
    struct stat st;
    const std::string log = gDir + "/log";
    if (stat(log.c_str(), &st) == 0 && st.st_size > (1 << 20)) truncate(log.c_str(), 0);
    return 0;
}
