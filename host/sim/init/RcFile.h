// The board's init scripts (".rc" files): the services they declare, as init reads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvhw {
namespace init {

// One command of an `onrestart` line: "restart qvhwd", "setprop a b".
struct RcCommand {
    std::vector<std::string> args;
    std::string where;  // "FILE:LINE"
};

// A `service NAME PATH [ARG...]` section and its options.
struct ServiceDef {
    std::string name;
    std::string where;              // "FILE:LINE" of the service line
    std::vector<std::string> argv;  // the board path of the binary, then its arguments
    std::vector<std::string> classes = {"default"};
    std::string user = "root";  // `user`; init's default is root
    uid_t uid = 0;
    std::vector<std::string> groupNames = {"root"};  // `group`: the first is the gid
    gid_t gid = 0;
    std::vector<gid_t> supplementaryGroups;
    // `capabilities`: names without CAP_ ("NET_ADMIN"). Without the option a service
    // keeps what its uid gets; with it, exactly these (none for an empty list).
    bool capabilitiesGiven = false;
    std::vector<std::string> capabilities;
    bool disabled = false, oneshot = false, critical = false;
    std::vector<RcCommand> onrestart;
};

// Parses one .rc file's text as read from `file`. Only `service` sections and the
// options above are known: anything else (an `on` action, `import`, an option or an
// onrestart command this init does not run, an unknown user, group or capability, a
// service given twice) is refused with *error "FILE:LINE: reason", so that a typo never
// changes what runs without a word. Services are appended to *services, in file order.
bool parseRc(const std::string& file, const std::string& text, std::vector<ServiceDef>* services,
             std::string* error);

// Reads every "*.rc" of each folder (folders in the order given, files in name order; a
// missing folder is skipped), then checks that each onrestart names a declared service.
bool loadRcFolders(const std::vector<std::string>& folders, std::vector<ServiceDef>* services,
                   std::string* error);

// "NET_ADMIN" -> 12; -1 for a name that is not a Linux capability.
int capabilityNumber(const std::string& name);

}  // namespace init
}  // namespace qvhw
