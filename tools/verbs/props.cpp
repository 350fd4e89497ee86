// qvhwctl getprop / setprop / start-props: the instance's system properties.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <binder/HostInstance.h>

#include "Command.h"
#include "InstanceLock.h"
#include "qvhw/PropertyStore.h"

namespace qvhwctl {
namespace {

// getprop: every property as "[name]: [value]" in name order; getprop NAME [DEFAULT]:
// its value (DEFAULT, or an empty line, when it is unset), as the platform's getprop.
int getpropMain(int argc, char** argv) {
    if (argc > 3) return usageError("getprop", "too many arguments");
    if (argc > 1 && argv[1][0] == '-')
        return usageError("getprop", std::string("unknown option '") + argv[1] + "'");
    if (!requireBoard("getprop")) return kExitFailed;
    qvhw::PropertyStore store = qvhw::PropertyStore::current();
    if (argc == 1) {
        for (const auto& [name, value] : store.list()) {
            printf("[%s]: [%s]\n", name.c_str(), value.c_str());
        }
        return 0;
    }
    std::string value;
    if (!store.get(argv[1], &value) || value.empty()) value = argc == 3 ? argv[2] : "";
    printf("%s\n", value.c_str());
    return 0;
}

int setpropMain(int argc, char** argv) {
    if (argc != 3) return usageError("setprop", "takes NAME and VALUE");
    if (!requireBoard("setprop")) return kExitFailed;
    std::string why;
    if (!qvhw::PropertyStore::current().set(argv[1], argv[2], &why)) {
        error(std::string("setprop: failed to set property '") + argv[1] + "' to '" + argv[2] +
              "': " + why);
        return kExitFailed;
    }
    return kExitOk;
}

// start-props [BUILD_PROP]: a new run of the instance's properties, as at board start: the
// last run's values are forgotten, persist.* kept, and BUILD_PROP's lines loaded.
// Everything is checked before the store changes: the arguments, the file, and that no
// board runs on the instance (its properties are its own while it runs).
int startPropsMain(int argc, char** argv) {
    if (argc > 2) return usageError("start-props", "too many arguments");
    if (argc == 2 && argv[1][0] == '-') {
        return usageError("start-props", std::string("unknown option '") + argv[1] + "'");
    }
    std::string why;
    std::vector<std::pair<std::string, std::string>> entries;
    if (argc == 2 && !qvhw::PropertyStore::parseBuildProp(argv[1], &entries, &why)) {
        error("start-props: " + why);
        return kExitFailed;
    }
    const std::string dir = instanceDir();
    const pid_t holder = qvhw::InstanceLock::holder(dir);
    if (holder != 0 || android::hostbinder::waitForServiceManager(dir, 0)) {
        error("start-props: a board runs in " + dir +
              (holder > 0 ? " (qvhwemu pid " + std::to_string(holder) + ")" : "") +
              ": its properties are not reset while it runs (use setprop, or stop the board)");
        return kExitFailed;
    }
    qvhw::PropertyStore store = qvhw::PropertyStore::current();
    if (!store.resetRun(&why) || (argc == 2 && !store.loadBuildProp(argv[1], &why))) {
        error("start-props: " + why);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

QVHWCTL_COMMAND({"getprop", "getprop [NAME [DEFAULT]]",
                 "Without NAME every property as \"[name]: [value]\", else NAME's value (DEFAULT,\n"
                 "or an empty line, when it is not set), as the platform's getprop.\n",
                 getpropMain});
QVHWCTL_COMMAND({"setprop", "setprop NAME VALUE",
                 "Sets NAME, with the platform's rules: ro.* once, values of at most 91 bytes.\n",
                 setpropMain});
// The board emulator's and the bare instance's tool: a new run of a stopped instance's
// properties, as at board start.
QVHWCTL_COMMAND({"start-props", "start-props [BUILD_PROP]",
                 "Starts a new run of a stopped instance's properties: the last run's values\n"
                 "are forgotten, persist.* kept, BUILD_PROP's lines loaded. Refused while a\n"
                 "board runs on the instance.\n",
                 startPropsMain, false});

}  // namespace qvhwctl
