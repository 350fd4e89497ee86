// Who a board process runs as: the user, groups and capabilities its init service names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvhw {
namespace emu {

// Board ids (system is 1000, not a host uid): the board's user namespace maps them.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups; empty: none
    // As an init service's `capabilities` line: the names without CAP_ ("NET_RAW"), in any
    // case. Unset: as a service without that line, where root keeps every capability and
    // any other user has none. Set (even empty): exactly these, for any user, kept as
    // ambient capabilities across the exec; the bounding set holds only these too.
    std::optional<std::vector<std::string>> capabilities;
};

// `command` run with `credentials`: the util-linux setpriv line that takes the process
// from the board's root to them just before it execs the command (inside a sandbox too,
// where the namespaces and mounts need root's rights up to that point). Answers false
// with *error for a capability name that does not exist.
bool withCredentials(const Credentials& credentials, const std::vector<std::string>& command,
                     std::vector<std::string>* argv, std::string* error);

}  // namespace emu
}  // namespace qvhw
