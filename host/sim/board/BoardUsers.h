// The board's users and groups by name and number, as the platform's own table has them.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvhw {

struct BoardUser {
    const char* name;
    unsigned id;  // the user's uid and its group's gid alike
};

inline constexpr unsigned kSystemId = 1000;
inline constexpr unsigned kCameraId = 1006;
inline constexpr unsigned kShellId = 2000;

// The platform's fixed ids that the board's services and tools use.
inline constexpr BoardUser kBoardUsers[] = {
        {"root", 0},         {"system", 1000},       {"radio", 1001},    {"bluetooth", 1002},
        {"graphics", 1003},  {"input", 1004},        {"audio", 1005},    {"camera", 1006},
        {"log", 1007},       {"compass", 1008},      {"mount", 1009},    {"wifi", 1010},
        {"adb", 1011},       {"install", 1012},      {"media", 1013},    {"dhcp", 1014},
        {"sdcard_rw", 1015}, {"vpn", 1016},          {"keystore", 1017}, {"usb", 1018},
        {"drm", 1019},       {"sdcard_r", 1028},     {"shell", 2000},    {"cache", 2001},
        {"diag", 2002},      {"net_bt_admin", 3001}, {"net_bt", 3002},   {"inet", 3003},
        {"net_raw", 3004},   {"net_bw_stats", 3006}, {"readproc", 3009}, {"uhid", 3011},
        {"logd", 1036},      {"everybody", 9997},    {"misc", 9998},     {"nobody", 9999},
};


// The supplementary groups of the shell user's own sessions, as the board's adbd gives
// them (log among them: logcat works). Other users entered as have none.
inline constexpr gid_t kShellGroups[] = {2000, 1011, 1007, 1004, 3003, 3002,
                                         3001, 1028, 1015, 3006, 3009, 3011};

// The id of a name in the table, or of a number ("2000"); false for anything else.
bool boardUserId(const std::string& nameOrNumber, unsigned* id);

// /etc/passwd and /etc/group text for the board's sandbox, so that its tools (id, ls -l)
// show the board's names rather than the host's.
std::string boardPasswd();
std::string boardGroups();

}  // namespace qvhw
