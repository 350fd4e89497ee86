// The .rc reader: init's tokens (quotes, backslash escapes, folded lines, comments), the
// service sections and the options the board's init runs.
#include "RcFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "BoardUsers.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace init {
namespace {

// Linux capabilities by number (capabilities(7)).
const char* const kCapabilities[] = {
        "CHOWN",
        "DAC_OVERRIDE",
        "DAC_READ_SEARCH",
        "FOWNER",
        "FSETID",
        "KILL",
        "SETGID",
        "SETUID",
        "SETPCAP",
        "LINUX_IMMUTABLE",
        "NET_BIND_SERVICE",
        "NET_BROADCAST",
        "NET_ADMIN",
        "NET_RAW",
        "IPC_LOCK",
        "IPC_OWNER",
        "SYS_MODULE",
        "SYS_RAWIO",
        "SYS_CHROOT",
        "SYS_PTRACE",
        "SYS_PACCT",
        "SYS_ADMIN",
        "SYS_BOOT",
        "SYS_NICE",
        "SYS_RESOURCE",
        "SYS_TIME",
        "SYS_TTY_CONFIG",
        "MKNOD",
        "LEASE",
        "AUDIT_WRITE",
        "AUDIT_CONTROL",
        "SETFCAP",
        "MAC_OVERRIDE",
        "MAC_ADMIN",
        "SYSLOG",
        "WAKE_ALARM",
        "BLOCK_SUSPEND",
        "AUDIT_READ",
};

// One logical line: its tokens and the line it starts on.
struct Line {
    std::vector<std::string> tokens;
    int number = 0;
};

// init's tokenizer: blanks separate tokens; "..." keeps blanks; a backslash escapes the
// next character (\n, \t, \r are the control characters), and one at the end of a line
// folds the next line in; a # where a token would start comments out the rest.
bool tokenize(const std::string& file, const std::string& text, std::vector<Line>* lines,
              std::string* error) {
    Line line;
    line.number = 1;
    int number = 1;
    std::string token;
    bool inToken = false, quoted = false;
    auto endToken = [&] {
        if (inToken) line.tokens.push_back(token);
        token.clear();
        inToken = false;
    };
    auto endLine = [&] {
        endToken();
        if (!line.tokens.empty()) lines->push_back(line);
        line = Line{};
        line.number = number;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) break;
            const char next = text[++i];
            if (next == '\n') {
                ++number;  // folded: the logical line goes on
                continue;
            }
            inToken = true;
            token += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
            continue;
        }
        if (c == '\n') {
            ++number;
            if (quoted) {
                *error = file + ":" + std::to_string(number - 1) + ": unterminated quote";
                return false;
            }
            endLine();
            continue;
        }
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                token += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = inToken = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            endToken();
        } else if (c == '#' && !inToken) {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else {
            token += c;
            inToken = true;
        }
    }
    if (quoted) {
        *error = file + ":" + std::to_string(number) + ": unterminated quote";
        return false;
    }
    endLine();
    return true;
}

// A service name: as init's IsValidName, letters, digits, '_', '-', '.', '@'.
bool validServiceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || strchr("_-.@", c) != nullptr;
    });
}

// The onrestart commands the board's init runs, with their argument counts.
struct CommandSpec {
    const char* name;
    size_t args;  // after the command's name
};
const CommandSpec kCommands[] = {{"start", 1}, {"stop", 1}, {"restart", 1}, {"setprop", 2}};

std::string knownList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

int capabilityNumber(const std::string& name) {
    for (size_t i = 0; i < sizeof kCapabilities / sizeof kCapabilities[0]; ++i) {
        if (name == kCapabilities[i]) return static_cast<int>(i);
    }
    return -1;
}

bool parseRc(const std::string& file, const std::string& text, std::vector<ServiceDef>* services,
             std::string* error) {
    std::vector<Line> lines;
    if (!tokenize(file, text, &lines, error)) return false;
    std::map<std::string, std::string> declared;  // in this file and before it
    for (const ServiceDef& s : *services) declared[s.name] = s.where;
    ServiceDef* current = nullptr;
    for (const Line& line : lines) {
        const std::string where = file + ":" + std::to_string(line.number);
        auto fail = [&](const std::string& why) {
            *error = where + ": " + why;
            return false;
        };
        const std::vector<std::string>& t = line.tokens;
        const std::string& key = t[0];
        const size_t args = t.size() - 1;
        if (key == "service") {
            if (args < 2) return fail("service needs a name and a path");
            if (!validServiceName(t[1])) return fail("'" + t[1] + "' is not a valid service name");
            if (t[2].empty() || t[2][0] != '/')
                return fail("service " + t[1] + ": '" + t[2] + "' is not an absolute path");
            auto seen = declared.find(t[1]);
            if (seen != declared.end()) {
                return fail("service " + t[1] + " given twice (first at " + seen->second + ")");
            }
            declared[t[1]] = where;
            ServiceDef def;
            def.name = t[1];
            def.where = where;
            def.argv.assign(t.begin() + 2, t.end());
            services->push_back(def);
            current = &services->back();
            continue;
        }
        if (key == "on" || key == "import") {
            return fail("'" + key +
                        "' sections are not run by the simulated board's init "
                        "(it runs service sections only)");
        }
        if (current == nullptr) return fail("'" + key + "' outside a service section");
        ServiceDef& s = *current;
        auto flag = [&](bool* value) {
            if (args != 0) return fail(key + " takes no arguments");
            *value = true;
            return true;
        };
        if (key == "class") {
            if (args < 1) return fail("class needs a name");
            s.classes.assign(t.begin() + 1, t.end());
        } else if (key == "user") {
            unsigned id = 0;
            if (args != 1) return fail("user takes one name");
            if (!boardUserId(t[1], &id)) return fail("unknown user '" + t[1] + "'");
            s.user = t[1];
            s.uid = id;
        } else if (key == "group") {
            if (args < 1) return fail("group needs a name");
            s.groupNames.assign(t.begin() + 1, t.end());
            s.supplementaryGroups.clear();
            for (size_t i = 1; i < t.size(); ++i) {
                unsigned id = 0;
                if (!boardUserId(t[i], &id)) return fail("unknown group '" + t[i] + "'");
                if (i == 1) {
                    s.gid = id;
                } else {
                    s.supplementaryGroups.push_back(id);
                }
            }
        } else if (key == "capabilities") {
            s.capabilitiesGiven = true;
            s.capabilities.clear();
            for (size_t i = 1; i < t.size(); ++i) {
                if (capabilityNumber(t[i]) < 0) {
                    return fail("unknown capability '" + t[i] +
                                "' (a Linux capability without CAP_, as NET_ADMIN)");
                }
                s.capabilities.push_back(t[i]);
            }
        } else if (key == "disabled") {
            if (!flag(&s.disabled)) return false;
        } else if (key == "oneshot") {
            if (!flag(&s.oneshot)) return false;
        } else if (key == "critical") {
            if (!flag(&s.critical)) return false;
        } else if (key == "onrestart") {
            if (args < 1) return fail("onrestart needs a command");
            const CommandSpec* spec = nullptr;
            std::vector<std::string> known;
            for (const CommandSpec& c : kCommands) {
                known.push_back(c.name);
                if (t[1] == c.name) spec = &c;
            }
            if (spec == nullptr) {
                return fail("unknown onrestart command '" + t[1] + "' (known: " + knownList(known) +
                            ")");
            }
            if (args - 1 != spec->args) {
                return fail("onrestart " + t[1] + " takes " + std::to_string(spec->args) +
                            (spec->args == 1 ? " argument" : " arguments"));
            }
            s.onrestart.push_back({std::vector<std::string>(t.begin() + 1, t.end()), where});
        } else {
            return fail("unknown option '" + key + "' in service " + s.name +
                        " (known: capabilities, class, critical, disabled, group, oneshot, "
                        "onrestart, user)");
        }
    }
    return true;
}

bool loadRcFolders(const std::vector<std::string>& folders, std::vector<ServiceDef>* services,
                   std::string* error) {
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().extension() == ".rc") files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            if (in.is_open()) text << in.rdbuf();
            if (!in.is_open() || in.bad()) {
                *error = file + ": cannot be read";
                return false;
            }
            if (!parseRc(file, text.str(), services, error)) return false;
        }
    }
    std::set<std::string> names;
    for (const ServiceDef& s : *services) names.insert(s.name);
    for (const ServiceDef& s : *services) {
        for (const RcCommand& c : s.onrestart) {
            if (c.args[0] != "setprop" && names.count(c.args[1]) == 0) {
                *error = c.where + ": onrestart " + c.args[0] + " " + c.args[1] +
                         ": no such service";
                return false;
            }
        }
    }
    return true;
}

}  // namespace init
}  // namespace qvhw
