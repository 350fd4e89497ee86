// The setpriv line for a board process's user, groups and capabilities.
#include "Credentials.h"

#include <linux/capability.h>

#include <algorithm>
#include <cctype>

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The kernel's names, lower case without "cap_", as setpriv takes them.
const char* const kCapabilityNames[] = {"chown",
                                        "dac_override",
                                        "dac_read_search",
                                        "fowner",
                                        "fsetid",
                                        "kill",
                                        "setgid",
                                        "setuid",
                                        "setpcap",
                                        "linux_immutable",
                                        "net_bind_service",
                                        "net_broadcast",
                                        "net_admin",
                                        "net_raw",
                                        "ipc_lock",
                                        "ipc_owner",
                                        "sys_module",
                                        "sys_rawio",
                                        "sys_chroot",
                                        "sys_ptrace",
                                        "sys_pacct",
                                        "sys_admin",
                                        "sys_boot",
                                        "sys_nice",
                                        "sys_resource",
                                        "sys_time",
                                        "sys_tty_config",
                                        "mknod",
                                        "lease",
                                        "audit_write",
                                        "audit_control",
                                        "setfcap",
                                        "mac_override",
                                        "mac_admin",
                                        "syslog",
                                        "wake_alarm",
                                        "block_suspend",
                                        "audit_read",
                                        "perfmon",
                                        "bpf",
                                        "checkpoint_restore"};

std::string joined(const std::vector<gid_t>& ids) {
    std::string out;
    for (gid_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

}  // namespace

bool withCredentials(const Credentials& credentials, const std::vector<std::string>& command,
                     std::vector<std::string>* argv, std::string* error) {
    // A change of user clears the parent-death signal: set again, so that no board
    // process outlives the one that started it, however that one ends.
    std::vector<std::string> out = {kSetpriv, "--pdeathsig=KILL",
                                    "--reuid=" + std::to_string(credentials.uid),
                                    "--regid=" + std::to_string(credentials.gid)};
    out.push_back(credentials.groups.empty() ? "--clear-groups"
                                             : "--groups=" + joined(credentials.groups));
    if (credentials.capabilities) {
        std::string set = "-all";
        for (const std::string& name : *credentials.capabilities) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (lower.rfind("cap_", 0) == 0) lower.erase(0, 4);
            if (std::find(std::begin(kCapabilityNames), std::end(kCapabilityNames), lower) ==
                std::end(kCapabilityNames)) {
                *error = "unknown capability " + name;
                return false;
            }
            set += ",+" + lower;
        }
        out.insert(out.end(),
                   {"--inh-caps=" + set, "--ambient-caps=" + set, "--bounding-set=" + set});
    } else if (credentials.uid != 0) {
        // Without this a setuid keeps what the inheritable set holds.
        out.insert(out.end(), {"--inh-caps=-all", "--ambient-caps=-all"});
    }
    out.push_back("--");
    out.insert(out.end(), command.begin(), command.end());
    *argv = std::move(out);
    return true;
}

}  // namespace emu
}  // namespace qvhw
