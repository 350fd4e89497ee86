// The service manager's default policy and a board's service_policy file.
#include "Access.h"

#include <log/log.h>
#include <utils/String8.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#undef LOG_TAG
#define LOG_TAG "servicemanager"

namespace android {

namespace {

constexpr uid_t kRootUid = 0;
constexpr uid_t kPerUserRange = 100000;
constexpr uid_t kFirstAppUid = 10000;
constexpr uid_t kFirstIsolatedUid = 99000;
constexpr uid_t kLastIsolatedUid = 99999;

// The platform's names for the uids a policy line uses most.
bool parseWho(const std::string& word, uid_t* uid) {
    static const struct {
        const char* name;
        uid_t uid;
    } kNamed[] = {{"root", 0}, {"system", 1000}, {"shell", 2000}};
    for (const auto& n : kNamed) {
        if (word == n.name) {
            *uid = n.uid;
            return true;
        }
    }
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long value = strtoul(word.c_str(), nullptr, 10);
    if (errno != 0 || value >= uid_t(-1)) return false;
    *uid = uid_t(value);
    return true;
}

}  // namespace

bool Access::isAppUid(uid_t uid) {
    return uid % kPerUserRange >= kFirstAppUid;
}

bool Access::isIsolated(uid_t uid) {
    const uid_t app = uid % kPerUserRange;
    return app >= kFirstIsolatedUid && app <= kLastIsolatedUid;
}

bool Access::canAdd(const CallingContext& caller, const String16&) {
    return !isAppUid(caller.uid);
}

bool Access::canFind(const CallingContext&, const String16&) {
    return true;
}

bool Access::canList(const CallingContext&) {
    return true;
}

std::unique_ptr<PolicyFileAccess> PolicyFileAccess::load(const std::string& path,
                                                         std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), path, error);
}

std::unique_ptr<PolicyFileAccess> PolicyFileAccess::parse(const std::string& text,
                                                          const std::string& origin,
                                                          std::string* error) {
    std::unique_ptr<PolicyFileAccess> access(new PolicyFileAccess());
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); number++) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string name, who;
        if (!(words >> name)) continue;
        Rule rule{name, false, {}};
        if (name.back() == '*') {
            rule.prefix = true;
            rule.name.pop_back();
        }
        const std::string at = origin + ":" + std::to_string(number) + ": ";
        if (rule.name.find('*') != std::string::npos || (rule.name.empty() && !rule.prefix)) {
            *error = at + "bad name '" + name + "' (a name, or a prefix ending in '*')";
            return nullptr;
        }
        while (words >> who) {
            uid_t uid;
            if (!parseWho(who, &uid)) {
                *error = at + "bad uid '" + who + "' (a number, root, system or shell)";
                return nullptr;
            }
            rule.uids.push_back(uid);
        }
        if (rule.uids.empty()) {
            *error = at + "'" + name + "' names no uid that may add it";
            return nullptr;
        }
        access->mRules.push_back(std::move(rule));
    }
    return access;
}

bool PolicyFileAccess::canAdd(const CallingContext& caller, const String16& name) {
    if (caller.uid == kRootUid) return true;
    const std::string name8(String8(name).string());
    // The exact name first, then the longest prefix that covers it.
    const Rule* match = nullptr;
    for (const Rule& r : mRules) {
        if (!r.prefix && r.name == name8) {
            match = &r;
            break;
        }
        if (r.prefix && name8.compare(0, r.name.size(), r.name) == 0 &&
            (match == nullptr || (match->prefix && r.name.size() > match->name.size()))) {
            match = &r;
        }
    }
    if (match == nullptr) return false;
    for (uid_t uid : match->uids) {
        if (uid == caller.uid) return true;
    }
    return false;
}

}  // namespace android
