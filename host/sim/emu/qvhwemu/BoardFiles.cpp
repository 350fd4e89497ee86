// The board folder checks, build.prop parsing and the run dir's life.
#include "BoardFiles.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "NodeFs.h"
#include "ParseNumber.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kMarker = InstanceLock::kMarker;
// What an instance's processes create in its folder (docs/architecture.md).
const std::set<std::string> kInstanceEntries = {
        "binder",   "properties",    "persist", "log",       "trace", "hardware.conf",
        "emu.sock", "radiokey.sock", "nodes",   "panel.url", "data",  "etc"};

// True when something is mounted at `path` (/proc/self/mountinfo's fifth field, with
// its octal escapes of blanks).
bool isMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; ++i) point = field;
        std::string unescaped;
        for (size_t i = 0; i < point.size(); ++i) {
            unsigned char escaped = 0;
            if (point[i] == '\\' && i + 3 < point.size() &&
                parseInteger<unsigned char>(std::string_view(point).substr(i + 1, 3), &escaped, 0,
                                            0377, 8)) {
                unescaped += static_cast<char>(escaped);
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        if (unescaped == path) return true;
    }
    return false;
}

}  // namespace

bool loadBoard(const std::string& dir, const std::set<std::string>& sections, BoardFiles* out,
               std::string* error) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(abs, ec)) {
        *error = dir + ": no such board folder";
        return false;
    }
    out->dir = fs::canonical(abs, ec).string();
    out->root = out->dir + "/root";
    if (!fs::is_directory(out->root, ec)) {
        *error = out->root + ": missing (the board's file tree)";
        return false;
    }
    std::string propPath = out->dir + "/build.prop";
    std::ifstream props(propPath, std::ios::binary);
    if (!props) {
        *error = propPath + ": missing or unreadable";
        return false;
    }
    out->buildProp = propPath;
    std::string hardwarePath = out->dir + "/hardware.conf";
    if (!BoardConfig::load(hardwarePath, &out->hardware, error)) return false;
    // The parser has checked the syntax; only the section names are looked at here.
    std::ifstream hardware(hardwarePath);
    std::string raw;
    for (int line = 1; std::getline(hardware, raw); ++line) {
        size_t open = raw.find_first_not_of(" \t");
        if (open == std::string::npos || raw[open] != '[') continue;
        size_t close = raw.find(']', open);
        std::string name = raw.substr(open + 1, close - open - 1);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (sections.count(name) != 0) continue;
        std::string known;
        for (const std::string& s : sections) known += (known.empty() ? "" : ", ") + s;
        *error = hardwarePath + ":" + std::to_string(line) + ": unknown section [" + name +
                 "] (known: " + known + ")";
        return false;
    }
    // The section that no driver model reads is checked here: [board].
    if (!out->hardware.checkKeys("board", {{"name"}, {"description"}}, error)) return false;
    // The daemon's switches: it takes anything but "true" for false, so "1" or "yes"
    // turns a feature off. The board is still run as written (a board's build.prop may
    // say so, and the daemon's reading of it is part of what a board shows), but not
    // silently.
    static const char* const kBooleans[] = {
            "ro.vendor.zigbee_check_enable", "ro.vendor.433_check_enable",
            "ro.vendor.ota_enter_timestamp_check", "ro.vendor.ota_skip_hw_info",
            "ro.vendor.ota_skip_hw_info_no_hwid"};
    for (int line = 1; std::getline(props, raw); ++line) {
        size_t eq = raw.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t\r"));
            t.erase(t.find_last_not_of(" \t\r") + 1);
            return t;
        };
        const std::string name = trim(raw.substr(0, eq)), value = trim(raw.substr(eq + 1));
        for (const char* boolean : kBooleans) {
            if (name == boolean && value != "true" && value != "false") {
                out->warnings.push_back(propPath + ":" + std::to_string(line) + ": " + name +
                                        " is '" + value +
                                        "', which the daemon reads as false (only 'true' is "
                                        "true)");
            }
        }
    }
    out->name = out->hardware.get("board", "name", fs::path(out->dir).filename().string());
    return true;
}

void clearRunDir(const std::string& dir, bool removeAll) {
    std::error_code ec;
    if (removeAll) {
        fs::remove_all(dir, ec);
        return;
    }
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // The marker carries the lock of the board that clears the folder.
        if (entry.path().filename() == "persist" || entry.path().filename() == kMarker) continue;
        fs::remove_all(entry.path(), ec);
    }
}

bool prepareRunDir(const std::string& requested, std::string* dir, bool* temporary,
                   InstanceLock* lock, std::string* notice, std::string* error) {
    std::error_code ec;
    if (requested.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl =
                std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qvhw-board-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            *error = tmpl + ": cannot create the run dir: " + strerror(errno);
            return false;
        }
        *dir = tmpl;
        *temporary = true;
    } else {
        *temporary = false;
        fs::path abs = fs::absolute(requested, ec);
        if (fs::exists(abs, ec)) {
            if (!fs::is_directory(abs, ec)) {
                *error = requested + ": not a folder";
                return false;
            }
            // An instance folder holds only what the instance's processes make (also
            // one made by other tools before qvhwemu ran in it); anything else means
            // the folder is someone's.
            if (!fs::exists(abs / kMarker, ec)) {
                for (const auto& entry : fs::directory_iterator(abs, ec)) {
                    std::string name = entry.path().filename().string();
                    if (kInstanceEntries.count(name) == 0) {
                        *error = requested + ": not empty and not a board instance folder (" +
                                 name + "); refusing to clear it";
                        return false;
                    }
                }
            }
            *dir = fs::canonical(abs, ec).string();
            pid_t holder = 0;
            if (!lock->acquire(*dir, &holder, error)) {
                if (holder != 0) {
                    *error = *dir + " is in use by the board of qvhwemu pid " +
                             std::to_string(holder) + ": reach it with qvhwctl --device " + *dir +
                             " list, stop it (kill " + std::to_string(holder) +
                             "), or give this board another --run-dir";
                }
                return false;
            }
            // A board killed outright leaves its node file system mounted, dead.
            const std::string nodes = *dir + "/nodes";
            if (isMountPoint(nodes)) {
                if (!NodeFs::detachMount(nodes)) {
                    *error = nodes +
                             ": a dead node mount of an earlier board cannot be "
                             "removed: unmount it (fusermount3 -u -z " +
                             nodes + ")";
                    return false;
                }
                *notice = "removed the dead node mount that a killed board left on " + nodes;
            }
            clearRunDir(*dir, false);
        } else {
            fs::create_directories(abs, ec);
            if (ec) {
                *error = requested + ": cannot create: " + ec.message();
                return false;
            }
            *dir = fs::canonical(abs, ec).string();
        }
    }
    pid_t holder = 0;
    if (!lock->held() && !lock->acquire(*dir, &holder, error)) return false;
    // Clients of other uids (qvhwctl as an app user) reach the binder endpoints here.
    chmod(dir->c_str(), 0755);
    return true;
}

}  // namespace emu
}  // namespace qvhw
