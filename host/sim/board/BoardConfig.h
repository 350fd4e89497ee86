// The board description file ("hardware.conf"): what a simulated board's hardware does.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvhw {

// An INI-like file: "# comment" lines, "[section]" headers and "key = value" lines
// (blanks around key and value are dropped; the value runs to the end of the line).
// The format and every section's keys are documented in boards/README.md.
class BoardConfig {
  public:
    struct Entry {
        std::string key;
        std::string value;
        int line = 0;
    };

    // Reads `path`. On failure answers false and sets *error to "PATH:LINE: reason".
    static bool load(const std::string& path, BoardConfig* out, std::string* error);
    // Parses text as if read from `path` (tests).
    static bool parse(const std::string& path, const std::string& text, BoardConfig* out,
                      std::string* error);

    const std::string& path() const { return mPath; }
    bool hasSection(const std::string& section) const;
    // Entries of one section in file order (empty when the section is absent).
    const std::vector<Entry>& entries(const std::string& section) const;
    const Entry* find(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key,
                    const std::string& fallback = "") const;

    // Integer value (decimal, or hex with 0x); fallback when absent. A value that is not
    // a whole integer answers false with *error naming the file and line.
    bool getInt(const std::string& section, const std::string& key, long fallback, long* out,
                std::string* error) const;

    // One key a section may hold: free text, or an integer within [min, max].
    struct KeySpec {
        const char* key;
        bool integer = false;
        long min = 0;
        long max = 0;
    };
    // Refuses, with *error naming the file and line, a key of `section` that is not in
    // `keys` (a typo would otherwise be ignored), a key given twice, and an integer key
    // whose value is not an integer or lies outside its range.
    bool checkKeys(const std::string& section, const std::vector<KeySpec>& keys,
                   std::string* error) const;

    // "PATH:LINE: " for an entry, to prefix consumers' own error messages.
    std::string where(const Entry& entry) const;

  private:
    std::string mPath;
    std::map<std::string, std::vector<Entry>> mSections;
    std::map<std::string, int> mHeaderLines;  // where each section starts
};

}  // namespace qvhw
