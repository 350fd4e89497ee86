// The boards running from one build, each an entry its qvhwemu holds locked.
#include "BoardList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "Json.h"
#include "ParseNumber.h"

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kSuffix = ".board";

// One "key=value" line each; a value cannot hold a line break.
std::string entryText(const BoardEntry& e) {
    auto line = [](const char* key, std::string value) {
        std::replace(value.begin(), value.end(), '\n', ' ');
        return std::string(key) + "=" + value + "\n";
    };
    return line("instance", e.instance) + line("name", e.name) + line("runDir", e.runDir) +
           line("panel", e.panel) + line("pid", std::to_string(e.pid)) +
           line("startedAt", std::to_string(e.startedAtMs));
}

bool hasSuffix(const std::string& name) {
    const size_t n = strlen(kSuffix);
    return name.size() > n && name.compare(name.size() - n, n, kSuffix) == 0 && name[0] != '.';
}

}  // namespace

BoardListing::~BoardListing() {
    if (mFd < 0) return;
    unlink(mPath.c_str());
    close(mFd);
}

bool BoardListing::publish(const std::string& folder, const BoardEntry& entry, std::string* error) {
    mkdir(folder.c_str(), 0700);
    const std::string temporary = folder + "/." + entry.instance + ".tmp";
    const std::string path = folder + "/" + entry.instance + kSuffix;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = entryText(entry);
    // Locked before it has its name: a reader never sees an entry nobody holds but a gone one.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": cannot list this board: " + strerror(errno);
        if (fd >= 0) close(fd);
        unlink(temporary.c_str());
        return false;
    }
    mFd = fd;
    mPath = path;
    return true;
}

std::string listBoardsJson(const std::string& folder) {
    std::vector<std::map<std::string, std::string>> boards;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return "[]";
    int seen = 0;
    for (dirent* d; (d = readdir(dir)) != nullptr && seen < kMaxBoards;) {
        const std::string name = d->d_name;
        if (!hasSuffix(name)) continue;
        ++seen;
        const std::string path = folder + "/" + name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            // Nobody holds it: its board ended without removing it.
            unlink(path.c_str());
            close(fd);
            continue;
        }
        char buf[kMaxEntryBytes];
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0) continue;
        std::map<std::string, std::string> fields;
        std::istringstream in(std::string(buf, static_cast<size_t>(n)));
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        boards.push_back(fields);
    }
    closedir(dir);
    auto number = [](const std::map<std::string, std::string>& f, const char* key) {
        long long value = 0;
        auto it = f.find(key);
        if (it == f.end() || !parseInteger(it->second, &value)) return 0LL;
        return value;
    };
    std::sort(boards.begin(), boards.end(), [&](const auto& a, const auto& b) {
        return number(a, "startedAt") < number(b, "startedAt");
    });
    JsonArray out;
    for (const auto& f : boards) {
        auto text = [&](const char* key) {
            auto it = f.find(key);
            return it == f.end() ? std::string() : it->second;
        };
        out.raw(JsonObject()
                        .add("instance", text("instance"))
                        .add("name", text("name"))
                        .add("runDir", text("runDir"))
                        .add("panel", text("panel"))
                        .add("pid", number(f, "pid"))
                        .add("startedAt", number(f, "startedAt"))
                        .text());
    }
    return out.text();
}

}  // namespace emu
}  // namespace qvhw
