// The host's system property store (qvhw::PropertyStore) and <cutils/properties.h> on it.
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "qvhw/PropertyStore.h"

namespace qvhw {
namespace {

// Keeps each system property as a small file in an instance folder, or in maps inside the process
// when no folder is given, and serves the C property calls from it. Those calls build a
// PropertyStore from the environment each time, so no value is cached between them. All writes of
// values meet in store(): set() chooses the persistent or the run's place by the name, while
// loadBuildProp() uses the run's place for every entry. Reads prefer the persistent place. The
// length limit leaves one byte of a PROPERTY_VALUE_MAX buffer for the closing NUL.
constexpr size_t kMaxValueLength = PROPERTY_VALUE_MAX - 1;
// A name is one file name in the store.
constexpr size_t kMaxNameLength = NAME_MAX;
// The leading dot has to stay: isValidPropertyName refuses such names, which keeps half-written
// files out of get() and list().
constexpr const char kTempPrefix[] = ".tmp-";
// More than a message: loadBuildProp compares the reason with this text to tell a harmless refusal
// from a real failure, so store() must pass it on unchanged.
constexpr const char kReadOnly[] = "read-only property already set";

bool startsWith(const std::string& s, const char* prefix) {
    // compare() clamps to the length of s, so a shorter string such as "ro" simply does not match
    // "ro.".
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool isReadOnly(const std::string& name) {
    return startsWith(name, "ro.");
}
bool isPersistent(const std::string& name) {
    return startsWith(name, "persist.");
}

// The process's own store, for programs and tests run without an instance.
struct LocalStore {
    // Guards both maps, which are shared by all PropertyStore objects that have an empty folder
    // name.
    std::mutex lock;
    std::map<std::string, std::string> run;
    std::map<std::string, std::string> persist;
};

LocalStore& localStore() {
    static LocalStore* store = new LocalStore;  // outlives threads still running at exit
    return *store;
}

// A folder that exists already counts as success, so several processes may create it at once.
// mkdir makes one level only, hence callers create mDir before the folders in it.
bool makeDir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Reads in a loop because read() may return fewer bytes than asked for or be interrupted. Content
// beyond kMaxValueLength is left out, and an empty file is a property that is set to "".
bool readValueFile(const std::string& path, std::string* value) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[PROPERTY_VALUE_MAX];
    size_t len = 0;
    while (len < kMaxValueLength) {
        ssize_t n = read(fd, buf + len, kMaxValueLength - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    value->assign(buf, len);
    return true;
}

// Writes value to a fresh temporary file in dir; returns its path, or "" on failure.
std::string writeTemp(const std::string& dir, const std::string& value) {
    static std::atomic<unsigned> counter{0};
    // Process, thread and counter together keep concurrent writers apart, as in ".tmp-120-121-0",
    // and O_EXCL refuses a name that is already there. The file lies in the target folder because
    // rename() and link() cannot cross file systems.
    std::string path = dir + "/" + kTempPrefix + std::to_string(getpid()) + "-" +
                       std::to_string(syscall(SYS_gettid)) + "-" + std::to_string(counter++);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "";
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    // close() stands first so that it runs even after a failed write. Its own error counts too,
    // since a write error may show up only there.
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

void listDir(const std::string& dir, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!isValidPropertyName(name)) continue;  // ".", "..", temporary files
        std::string value;
        // A file that vanished since readdir() is skipped. An entry already in out is overwritten,
        // which is how list() lays persisted values over the run's.
        if (readValueFile(dir + "/" + name, &value)) (*out)[name] = value;
    }
    closedir(d);
}

// Strips the carriage return too, so lines ending in CRLF parse like others. A string of blanks
// only becomes "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool isValidPropertyName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    if (name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            // i is at least 1 here, because a leading dot was refused above. "a..b" fails at i =
            // 2.
            if (name[i - 1] == '.') return false;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

PropertyStore PropertyStore::current() {
    // Looked up on every call, so a change of the variable takes effect at once. Unset and empty
    // both select the process's own store.
    const char* dir = getenv("QVHW_DEVICE");
    return PropertyStore(dir != nullptr ? dir : "");
}

bool PropertyStore::get(const std::string& name, std::string* value) const {
    // Must come before the name is joined to a path: a valid name holds no slash and so cannot
    // lead out of the folder.
    if (!isValidPropertyName(name)) return false;
    if (mDir.empty()) {
        LocalStore& s = localStore();
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto* map : {&s.persist, &s.run}) {
            auto it = map->find(name);
            if (it != map->end()) {
                *value = it->second;
                return true;
            }
        }
        return false;
    }
    // A persisted value wins over the run's (which may come from build.prop), as on the
    // board, where persistent properties are loaded after build.prop.
    if (isPersistent(name) && readValueFile(mDir + "/persist/" + name, value)) return true;
    // Also reached by a persist.* name that has no persisted file, which is how a value from
    // build.prop is found.
    return readValueFile(mDir + "/properties/" + name, value);
}

bool PropertyStore::set(const std::string& name, const std::string& value, std::string* why) {
    return store(name, value, isPersistent(name), why);
}

// Checks name and value first, so both kinds of storage follow the same rules. In a folder the
// value is written in full to a temporary file and only then given its real name.
bool PropertyStore::store(const std::string& name, const std::string& value, bool persist,
                          std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (!isValidPropertyName(name)) return refuse("invalid property name");
    if (value.size() > kMaxValueLength) {
        return refuse("value longer than " + std::to_string(kMaxValueLength) + " bytes");
    }
    // C callers take a value as ending at its first NUL, so they would see only part of this one.
    if (value.find('\0') != std::string::npos) return refuse("value holds a NUL byte");
    if (mDir.empty()) {
        LocalStore& s = localStore();
        std::lock_guard<std::mutex> guard(s.lock);
        auto& map = persist ? s.persist : s.run;
        // The test and the assignment below share one lock, so only the first of several threads
        // can set a read-only name.
        if (isReadOnly(name) && map.count(name) != 0) return refuse(kReadOnly);
        map[name] = value;
        return true;
    }
    std::string dir = mDir + (persist ? "/persist" : "/properties");
    if (!makeDir(mDir) || !makeDir(dir)) return refuse(dir + ": " + strerror(errno));
    std::string temp = writeTemp(dir, value);
    if (temp.empty()) return refuse(dir + ": " + strerror(errno));
    std::string path = dir + "/" + name;
    if (isReadOnly(name)) {
        // link() never replaces: of several writers, only the first one succeeds.
        int rc = link(temp.c_str(), path.c_str());
        // Saved because unlink() may change errno before the message is built.
        int err = errno;
        // Needed on success as well: link() gives the file a second name, and the temporary one
        // would stay behind.
        unlink(temp.c_str());
        if (rc != 0) return refuse(err == EEXIST ? kReadOnly : path + ": " + strerror(err));
        return true;
    }
    // Replaces an older value in one step, and the temporary name is gone afterwards, so only a
    // failure needs the unlink().
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return refuse(path + ": " + strerror(err));
    }
    return true;
}

std::map<std::string, std::string> PropertyStore::list() const {
    std::map<std::string, std::string> out;
    if (mDir.empty()) {
        LocalStore& s = localStore();
        std::lock_guard<std::mutex> guard(s.lock);
        out = s.run;
        // Laid over the run's values, so a name in both maps shows the persisted one, as in get().
        for (const auto& [name, value] : s.persist) out[name] = value;
        return out;
    }
    listDir(mDir + "/properties", &out);
    listDir(mDir + "/persist", &out);  // persisted values win, as in get()
    return out;
}

bool PropertyStore::resetRun(std::string* error) {
    if (mDir.empty()) {
        LocalStore& s = localStore();
        std::lock_guard<std::mutex> guard(s.lock);
        s.run.clear();
        return true;
    }
    std::string dir = mDir + "/properties";
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Only the two folder entries are spared, so temporary files left by an interrupted
            // writer are removed too.
            if (name == "." || name == "..") continue;
            // ENOENT means the file is already gone, which is the wanted result.
            if (unlinkat(dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT) {
                *error = dir + "/" + name + ": " + strerror(errno);
                closedir(d);
                return false;
            }
        }
        closedir(d);
    } else if (errno != ENOENT) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    // Creates what a first run lacks. A missing properties folder was accepted above for that
    // reason.
    if (!makeDir(mDir) || !makeDir(dir) || !makeDir(mDir + "/persist")) {
        *error = mDir + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Entries keep their file order and duplicates. On a bad line, entries still holds the lines
// before it, so a caller must check the result before using them.
bool PropertyStore::parseBuildProp(const std::string& path,
                                   std::vector<std::pair<std::string, std::string>>* entries,
                                   std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    entries->clear();
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        std::string where = path + ":" + std::to_string(lineNo) + ": ";
        // Only the first '=' separates, so "a.b = x=y" gives the name "a.b" and the value "x=y".
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            *error = where + "expected name=value, got \"" + text + "\"";
            return false;
        }
        std::string name = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        if (!isValidPropertyName(name)) {
            *error = where + "invalid property name \"" + name + "\"";
            return false;
        }
        if (value.size() > kMaxValueLength) {
            *error = where + "value of " + name + " is longer than " +
                     std::to_string(kMaxValueLength) + " bytes";
            return false;
        }
        // Checked here with the rest, so that a bad line still sets nothing.
        if (value.find('\0') != std::string::npos) {
            *error = where + "value of " + name + " holds a NUL byte";
            return false;
        }
        entries->emplace_back(name, value);
    }
    return true;
}

bool PropertyStore::loadBuildProp(const std::string& path, std::string* error) {
    std::vector<std::pair<std::string, std::string>> entries;
    // The whole file is parsed before the first store(), so a bad line cannot leave part of the
    // file applied.
    if (!parseBuildProp(path, &entries, error)) return false;
    for (const auto& [name, value] : entries) {
        // A persist.* value from the file is this run's: only property_set persists one.
        std::string why;
        // Entries are applied in file order: of two lines for one name the later wins, except for
        // "ro." names, where the second is refused and passed over.
        if (!store(name, value, false, &why) && why != kReadOnly) {
            *error = path + ": cannot set " + name + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace qvhw

extern "C" {

// value must have room for PROPERTY_VALUE_MAX bytes. A property set to "" is treated like one that
// is not set and yields the default. The result is the length without the NUL.
int property_get(const char* key, char* value, const char* default_value) {
    std::string v;
    if (key != nullptr && qvhw::PropertyStore::current().get(key, &v) && !v.empty()) {
        memcpy(value, v.data(), v.size());
        value[v.size()] = '\0';
        return static_cast<int>(v.size());
    }
    size_t len = 0;
    if (default_value != nullptr) {
        // A default is cut to the same limit as a stored value, and a null default gives "".
        len = strnlen(default_value, qvhw::kMaxValueLength);
        memcpy(value, default_value, len);
    }
    value[len] = '\0';
    return static_cast<int>(len);
}

int property_set(const char* key, const char* value) {
    if (key == nullptr) return -1;
    // A null value is stored as "", after which property_get returns the caller's default.
    return qvhw::PropertyStore::current().set(key, value != nullptr ? value : "") ? 0 : -1;
}

int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie) {
    // list() returns a copy and its lock is released by now, so propfn may itself read or set
    // properties.
    for (const auto& [name, value] : qvhw::PropertyStore::current().list()) {
        propfn(name.c_str(), value.c_str(), cookie);
    }
    return 0;
}

// Matches whole words in lower case only: "on" gives 1, while "ON", "2" or an empty value gives
// the default.
int8_t property_get_bool(const char* key, int8_t default_value) {
    char buf[PROPERTY_VALUE_MAX];
    property_get(key, buf, "");
    for (const char* yes : {"1", "y", "yes", "on", "true"}) {
        if (strcmp(buf, yes) == 0) return 1;
    }
    for (const char* no : {"0", "n", "no", "off", "false"}) {
        if (strcmp(buf, no) == 0) return 0;
    }
    return default_value;
}

int64_t property_get_int64(const char* key, int64_t default_value) {
    char buf[PROPERTY_VALUE_MAX];
    if (property_get(key, buf, "") == 0) return default_value;
    // strtoimax reports overflow only through errno and does not clear it, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is 10. "12ab" stops at 'a',
    // so the check on *end turns it down.
    intmax_t v = strtoimax(buf, &end, 0);
    if (errno != 0 || end == buf || *end != '\0' || v < INT64_MIN || v > INT64_MAX) {
        return default_value;
    }
    return static_cast<int64_t>(v);
}

int32_t property_get_int32(const char* key, int32_t default_value) {
    // INT64_MIN marks a missing or unreadable number. It lies outside the 32-bit range, as does a
    // stored 3000000000, so both end in default_value.
    int64_t v = property_get_int64(key, INT64_MIN);
    if (v == INT64_MIN || v < INT32_MIN || v > INT32_MAX) return default_value;
    return static_cast<int32_t>(v);
}

}  // extern "C"
