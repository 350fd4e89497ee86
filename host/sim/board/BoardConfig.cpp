// The board description file: parsing and typed look-ups.
#include "BoardConfig.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ParseNumber.h"

namespace qvhw {
namespace {

// Strips blanks, tabs and carriage returns at both ends; load() opens files in binary, so CRLF
// lines arrive with their '\r'. Text of nothing but these gives "". For " a b \r", b is 1 and e is
// 3, so substr(1, 3) gives "a b".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// entries() returns a reference, so an absent section needs an object that outlives the call.
const std::vector<BoardConfig::Entry> kNoEntries;

}  // namespace

bool BoardConfig::load(const std::string& path, BoardConfig* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(path, text.str(), out, error);
}

bool BoardConfig::parse(const std::string& path, const std::string& text, BoardConfig* out,
                        std::string* error) {
    // Filled locally and moved to *out only after the last line parsed, so a refused text leaves
    // *out as it was.
    BoardConfig config;
    config.mPath = path;
    std::istringstream in(text);
    std::string raw, section;
    for (int line = 1; std::getline(in, raw); ++line) {
        std::string s = trim(raw);
        // '#' opens a comment only as the first non-blank character: "a = 1 # x" keeps the value
        // "1 # x".
        if (s.empty() || s[0] == '#') continue;
        if (s[0] == '[') {
            // "[a]" passes with three characters; "[]" is refused by the size test, and "[a" by
            // the missing bracket.
            if (s.back() != ']' || s.size() < 3) {
                *error = path + ":" + std::to_string(line) + ": malformed section header";
                return false;
            }
            section = trim(s.substr(1, s.size() - 2));
            auto first = config.mHeaderLines.find(section);
            if (first != config.mHeaderLines.end()) {
                *error = path + ":" + std::to_string(line) + ": section [" + section +
                         "] given twice (first at line " + std::to_string(first->second) + ")";
                return false;
            }
            config.mHeaderLines[section] = line;
            // Indexing creates the empty entry list, so hasSection() answers true even for a
            // header with no keys under it.
            config.mSections[section];
            continue;
        }
        // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". An empty key is
        // refused below, while an empty value is kept.
        size_t eq = s.find('=');
        if (eq == std::string::npos || trim(s.substr(0, eq)).empty()) {
            *error = path + ":" + std::to_string(line) + ": expected 'key = value'";
            return false;
        }
        if (section.empty()) {
            *error = path + ":" + std::to_string(line) + ": 'key = value' before any [section]";
            return false;
        }
        // Repeated keys are all stored; find() lets the last one win, and checkKeys() refuses
        // them.
        config.mSections[section].push_back({trim(s.substr(0, eq)), trim(s.substr(eq + 1)), line});
    }
    *out = std::move(config);
    return true;
}

bool BoardConfig::hasSection(const std::string& section) const {
    return mSections.count(section) != 0;
}

const std::vector<BoardConfig::Entry>& BoardConfig::entries(const std::string& section) const {
    auto it = mSections.find(section);
    return it == mSections.end() ? kNoEntries : it->second;
}

const BoardConfig::Entry* BoardConfig::find(const std::string& section,
                                            const std::string& key) const {
    // The result points into the section's list, so it must not be used after this config is
    // changed or destroyed.
    const Entry* found = nullptr;
    for (const Entry& e : entries(section)) {
        if (e.key == key) found = &e;  // a later line overrides an earlier one
    }
    return found;
}

std::string BoardConfig::get(const std::string& section, const std::string& key,
                             const std::string& fallback) const {
    const Entry* e = find(section, key);
    // A key present with an empty value gives "", not the fallback.
    return e ? e->value : fallback;
}

bool BoardConfig::getInt(const std::string& section, const std::string& key, long fallback,
                         long* out, std::string* error) const {
    const Entry* e = find(section, key);
    // Absence counts as success, and the fallback is passed on without any check.
    if (e == nullptr) {
        *out = fallback;
        return true;
    }
    long v = 0;
    // Base 0 picks the base from the prefix: "0x1F" gives 31 and "010" gives 8. An empty value is
    // refused, and *out is then left unset.
    if (!parseSignedInteger(e->value, &v, LONG_MIN, LONG_MAX, 0)) {
        *error = where(*e) + "[" + section + "] " + key + ": not an integer: '" + e->value + "'";
        return false;
    }
    *out = v;
    return true;
}

std::string BoardConfig::where(const Entry& entry) const {
    return mPath + ":" + std::to_string(entry.line) + ": ";
}

// Stops at the first faulty entry in file order. An absent or empty section passes, and a missing
// key is not reported, so callers test for those themselves.
bool BoardConfig::checkKeys(const std::string& section, const std::vector<KeySpec>& keys,
                            std::string* error) const {
    std::map<std::string, int> seen;
    for (const Entry& e : entries(section)) {
        const KeySpec* spec = nullptr;
        for (const KeySpec& k : keys) {
            if (e.key == k.key) spec = &k;
        }
        if (spec == nullptr) {
            std::string known;
            for (const KeySpec& k : keys) known += (known.empty() ? "" : ", ") + std::string(k.key);
            *error = where(e) + "unknown key '" + e.key + "' in [" + section +
                     "] (known: " + known + ")";
            return false;
        }
        // emplace() does not replace an existing element, so seen still holds the first line
        // number for the message.
        if (!seen.emplace(e.key, e.line).second) {
            *error = where(e) + "[" + section + "] " + e.key + " given twice (first at line " +
                     std::to_string(seen[e.key]) + ")";
            return false;
        }
        if (!spec->integer) continue;
        long value = 0;
        if (!getInt(section, e.key, 0, &value, error)) return false;
        // Both bounds are allowed: with 0 to 255, "0xff" passes and "256" is refused. The message
        // quotes the value as written in the file.
        if (value < spec->min || value > spec->max) {
            *error = where(e) + "[" + section + "] " + e.key + " must be " +
                     std::to_string(spec->min) + " to " + std::to_string(spec->max) + ", not " +
                     e.value;
            return false;
        }
    }
    return true;
}

}  // namespace qvhw
