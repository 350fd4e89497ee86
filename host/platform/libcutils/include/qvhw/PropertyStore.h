// The system property store of a board instance, as the host runs it (host only).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvhw {

// One store per instance folder DIR, shared by all the instance's processes:
//   DIR/properties/NAME  the value of NAME for this run of the instance
//   DIR/persist/NAME     persist.* values, kept across runs
// Each value is one file, replaced by rename, so a reader in any process sees a whole old
// or a whole new value; "ro." names are created once with link(), which fails if the
// name exists, so exactly one of several concurrent first writers wins.
// An empty folder name selects this process's own store (no instance).
class PropertyStore {
  public:
    explicit PropertyStore(std::string deviceDir) : mDir(std::move(deviceDir)) {}

    // The store that property_get/property_set use: $QVHW_DEVICE, or the process's own.
    static PropertyStore current();

    const std::string& deviceDir() const { return mDir; }

    // The value of name; false when it is not set.
    bool get(const std::string& name, std::string* value) const;
    // property_set's rules; on failure, *why (when given) says what was refused.
    bool set(const std::string& name, const std::string& value, std::string* why = nullptr);
    // Every property that is set, by name.
    std::map<std::string, std::string> list() const;

    // Starts a new run of the instance: every property of the last run is forgotten,
    // persist.* values are kept.
    bool resetRun(std::string* error);
    // Sets the run's initial values from a build.prop file: "name=value" lines, blank
    // lines and "#" comments, blanks around name and value ignored. Nothing is set when a
    // line is malformed: *error then names the file and the line. As on the board, a
    // persisted persist.* value still wins over the file's, and a read-only property
    // keeps the first value it was given.
    bool loadBuildProp(const std::string& path, std::string* error);
    // Reads and checks a build.prop file without setting anything: its entries in file
    // order, or false with *error naming the file and the line.
    static bool parseBuildProp(const std::string& path,
                               std::vector<std::pair<std::string, std::string>>* entries,
                               std::string* error);

  private:
    // Writes name into the persistent folder or the run's, with property_set's checks.
    bool store(const std::string& name, const std::string& value, bool persist, std::string* why);

    std::string mDir;
};

// The platform's rule for names: letters, digits and "_-.@:", no leading, trailing or
// doubled dot. It also keeps a name a plain file name inside the store.
bool isValidPropertyName(const std::string& name);

}  // namespace qvhw
