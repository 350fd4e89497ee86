// The .rc reader: what each line declares, and every line it refuses with file and line.
#include "RcFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qvhw {
namespace init {
namespace {

// A service as one line of text, to compare whole definitions in a table.
std::string summary(const ServiceDef& s) {
    std::string out = s.name + " @" + s.where + " argv=";
    for (const std::string& a : s.argv) out += "[" + a + "]";
    out += " class=";
    for (const std::string& c : s.classes) out += c + ",";
    out += " uid=" + std::to_string(s.uid) + " gid=" + std::to_string(s.gid) + " groups=";
    for (gid_t g : s.supplementaryGroups) out += std::to_string(g) + ",";
    out += " caps=" + std::string(s.capabilitiesGiven ? "" : "(unset)");
    for (const std::string& c : s.capabilities) out += c + ",";
    if (s.disabled) out += " disabled";
    if (s.oneshot) out += " oneshot";
    if (s.critical) out += " critical";
    for (const RcCommand& c : s.onrestart) {
        out += " onrestart(" + c.where + ")";
        for (const std::string& a : c.args) out += " " + a;
    }
    return out;
}

struct GoodCase {
    const char* name;
    std::string text;
    std::vector<std::string> services;  // summary() of each
};

void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class RcGood : public testing::TestWithParam<GoodCase> {};

TEST_P(RcGood, DeclaresServices) {
    std::vector<ServiceDef> services;
    std::string error;
    ASSERT_TRUE(parseRc("x.rc", GetParam().text, &services, &error)) << error;
    std::vector<std::string> got;
    for (const ServiceDef& s : services) got.push_back(summary(s));
    EXPECT_EQ(got, GetParam().services);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, RcGood,
        testing::Values(
                GoodCase{"Defaults",
                         "service a /system/bin/a\n",
                         {"a @x.rc:1 argv=[/system/bin/a] class=default, uid=0 gid=0 groups= "
                          "caps=(unset)"}},
                GoodCase{"EveryOption",
                         "# comment\n"
                         "\n"
                         "service qvhwd /vendor/bin/qvhwd --flag\n"
                         "    class hal late_start\n"
                         "    user system\n"
                         "    group system camera readproc\n"
                         "    capabilities NET_ADMIN SYS_NICE\n"
                         "    disabled\n"
                         "    oneshot\n"
                         "    critical\n"
                         "    onrestart restart other\n"
                         "    onrestart setprop vendor.x 1\n",
                         {"qvhwd @x.rc:3 argv=[/vendor/bin/qvhwd][--flag] class=hal,late_start, "
                          "uid=1000 gid=1000 groups=1006,3009, caps=NET_ADMIN,SYS_NICE, "
                          "disabled oneshot critical onrestart(x.rc:11) restart other "
                          "onrestart(x.rc:12) setprop vendor.x 1"}},
                // No capabilities at all: the service runs with none, even as root.
                GoodCase{"EmptyCapabilities",
                         "service a /a\n  capabilities\n",
                         {"a @x.rc:1 argv=[/a] class=default, uid=0 gid=0 groups= caps="}},
                // Quotes, escapes, a folded line and a comment after a token.
                GoodCase{"Tokens",
                         "service a /a \"two words\" b\\ c \\\n    d # not an argument\n"
                         "\tuser\tshell\r\n",
                         {"a @x.rc:1 argv=[/a][two words][b c][d] class=default, uid=2000 "
                          "gid=0 groups= caps=(unset)"}},
                GoodCase{"TwoServices",
                         "service a /a\n  oneshot\nservice b /b\n  disabled\n",
                         {"a @x.rc:1 argv=[/a] class=default, uid=0 gid=0 groups= "
                          "caps=(unset) oneshot",
                          "b @x.rc:3 argv=[/b] class=default, uid=0 gid=0 groups= "
                          "caps=(unset) disabled"}}),
        [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

struct BadCase {
    const char* name;
    std::string text;
    std::string error;  // the whole message
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class RcBad : public testing::TestWithParam<BadCase> {};

TEST_P(RcBad, IsRefusedWithFileAndLine) {
    std::vector<ServiceDef> services;
    std::string error;
    EXPECT_FALSE(parseRc("/vendor/etc/init/x.rc", GetParam().text, &services, &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, RcBad,
        testing::Values(
                BadCase{"UnknownOption", "service a /a\n    user system\n    writepid /x\n",
                        "/vendor/etc/init/x.rc:3: unknown option 'writepid' in service a "
                        "(known: capabilities, class, critical, disabled, group, oneshot, "
                        "onrestart, user)"},
                BadCase{"Action", "service a /a\non boot\n    start a\n",
                        "/vendor/etc/init/x.rc:2: 'on' sections are not run by the simulated "
                        "board's init (it runs service sections only)"},
                BadCase{"OptionOutsideService", "\n  user system\n",
                        "/vendor/etc/init/x.rc:2: 'user' outside a service section"},
                BadCase{"UnknownUser", "service a /a\n  user sytem\n",
                        "/vendor/etc/init/x.rc:2: unknown user 'sytem'"},
                BadCase{"UnknownGroup", "service a /a\n  group system camra\n",
                        "/vendor/etc/init/x.rc:2: unknown group 'camra'"},
                BadCase{"CapabilityWithPrefix", "service a /a\n  capabilities CAP_NET_ADMIN\n",
                        "/vendor/etc/init/x.rc:2: unknown capability 'CAP_NET_ADMIN' (a Linux "
                        "capability without CAP_, as NET_ADMIN)"},
                BadCase{"FlagWithArgument", "service a /a\n  critical yes\n",
                        "/vendor/etc/init/x.rc:2: critical takes no arguments"},
                BadCase{"UnknownCommand", "service a /a\n  onrestart exec /bin/x\n",
                        "/vendor/etc/init/x.rc:2: unknown onrestart command 'exec' (known: "
                        "start, stop, restart, setprop)"},
                BadCase{"CommandArguments", "service a /a\n  onrestart restart b c\n",
                        "/vendor/etc/init/x.rc:2: onrestart restart takes 1 argument"},
                BadCase{"ServiceTwice", "service a /a\nservice a /b\n",
                        "/vendor/etc/init/x.rc:2: service a given twice (first at "
                        "/vendor/etc/init/x.rc:1)"},
                BadCase{"RelativePath", "service a bin/a\n",
                        "/vendor/etc/init/x.rc:1: service a: 'bin/a' is not an absolute path"},
                BadCase{"BadName", "service a/b /a\n",
                        "/vendor/etc/init/x.rc:1: 'a/b' is not a valid service name"},
                BadCase{"NoPath", "service a\n",
                        "/vendor/etc/init/x.rc:1: service needs a name and a path"},
                // The line is the one the quote opened on, not the end of the file.
                BadCase{"OpenQuote", "service a /a\n  class \"hal\n  user system\n",
                        "/vendor/etc/init/x.rc:2: unterminated quote"}),
        [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Folders are read in order, files by name; a service declared in two files and an
// onrestart that names no service are refused with where they stand.
TEST(RcFolders, ReadsInOrderAndChecksAcrossFiles) {
    const std::string root = testing::TempDir() + "/rc-folders";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/system");
    std::filesystem::create_directories(root + "/vendor");
    auto write = [&](const std::string& path, const std::string& text) {
        std::ofstream(root + "/" + path) << text;
    };
    write("system/b.rc", "service sm /system/bin/sm\n  onrestart restart d\n");
    write("system/a.rc", "service early /system/bin/early\n");
    write("system/notes.txt", "not an init script\n");
    write("vendor/d.rc", "service d /vendor/bin/d\n");
    std::vector<ServiceDef> services;
    std::string error;
    ASSERT_TRUE(loadRcFolders({root + "/system", root + "/missing", root + "/vendor"}, &services,
                              &error))
            << error;
    std::vector<std::string> names;
    for (const ServiceDef& s : services) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"early", "sm", "d"}));

    write("vendor/e.rc", "service early /vendor/bin/early\n");
    services.clear();
    EXPECT_FALSE(loadRcFolders({root + "/system", root + "/vendor"}, &services, &error));
    EXPECT_EQ(error, root + "/vendor/e.rc:1: service early given twice (first at " + root +
                             "/system/a.rc:1)");

    std::filesystem::remove(root + "/vendor/e.rc");
    std::filesystem::remove(root + "/vendor/d.rc");
    services.clear();
    EXPECT_FALSE(loadRcFolders({root + "/system", root + "/vendor"}, &services, &error));
    EXPECT_EQ(error, root + "/system/b.rc:2: onrestart restart d: no such service");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace init
}  // namespace qvhw
