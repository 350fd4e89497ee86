// The board folder checks, build.prop parsing and the run dir's life.
#include "BoardFiles.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kMarker = ".qvhw-instance";
// What an instance's processes create in its folder (docs/architecture.md).
const std::set<std::string> kInstanceEntries = {
        "binder",        "properties", "persist",       "log",   "trace",
        "hardware.conf", "emu.sock",   "radiokey.sock", "nodes", "panel.url"};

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
    out->name = out->hardware.get("board", "name", fs::path(out->dir).filename().string());
    return true;
}

void clearRunDir(const std::string& dir, bool removeAll) {
    std::error_code ec;
    // A FUSE mount left by a run that was killed would stop the removal.
    umount2((dir + "/nodes").c_str(), MNT_DETACH);
    if (removeAll) {
        fs::remove_all(dir, ec);
        return;
    }
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename() == "persist") continue;
        fs::remove_all(entry.path(), ec);
    }
}

bool prepareRunDir(const std::string& requested, std::string* dir, bool* temporary,
                   std::string* error) {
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
    // Clients of other uids (qvhwctl as an app user) reach the binder endpoints here.
    chmod(dir->c_str(), 0755);
    std::ofstream(*dir + "/" + kMarker) << "qvhwemu run dir\n";
    return true;
}

}  // namespace emu
}  // namespace qvhw
