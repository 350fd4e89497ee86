// qvhwctl getprop / setprop / logcat: the instance's system properties and its log.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Command.h"
#include "qvhw/PropertyStore.h"

namespace qvhwctl {
namespace {

// getprop: every property as "[name]: [value]" in name order; getprop NAME [DEFAULT]:
// its value (DEFAULT, or an empty line, when it is unset), as the platform's getprop.
int getpropMain(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr, "usage: qvhwctl getprop [NAME [DEFAULT]]\n");
        return 1;
    }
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
    if (argc != 3) {
        fprintf(stderr, "usage: qvhwctl setprop NAME VALUE\n");
        return 1;
    }
    std::string why;
    if (!qvhw::PropertyStore::current().set(argv[1], argv[2], &why)) {
        fprintf(stderr, "setprop: failed to set property '%s' to '%s': %s\n", argv[1], argv[2],
                why.c_str());
        return 1;
    }
    return 0;
}

// start-props [BUILD_PROP]: a new run of the instance's properties, as at board start: the
// last run's values are forgotten, persist.* kept, and BUILD_PROP's lines loaded.
int startPropsMain(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: qvhwctl start-props [BUILD_PROP]\n");
        return 1;
    }
    qvhw::PropertyStore store = qvhw::PropertyStore::current();
    std::string error;
    if (!store.resetRun(&error) || (argc == 2 && !store.loadBuildProp(argv[1], &error))) {
        fprintf(stderr, "start-props: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

bool copyFrom(int fd, off_t* offset) {
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, *offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) return false;
        *offset += n;
    }
}

// logcat: the instance's log as it stands; logcat -f: then every line added, until
// interrupted (a log that is started afresh is followed from its beginning).
int logcatMain(int argc, char** argv) {
    bool follow = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0) {
            follow = true;
        } else if (strcmp(argv[i], "-d") != 0) {
            fprintf(stderr, "usage: qvhwctl logcat [-f]\n");
            return 1;
        }
    }
    std::string path = std::string(getenv("QVHW_DEVICE")) + "/log";
    int fd = -1;
    off_t offset = 0;
    ino_t inode = 0;
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (fd < 0 || st.st_ino != inode || st.st_size < offset)) {
            if (fd >= 0) close(fd);
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            inode = st.st_ino;
            offset = 0;
        }
        if (fd >= 0 && !copyFrom(fd, &offset)) {
            perror("logcat");
            return 1;
        }
        fflush(stdout);
        if (!follow) break;
        usleep(100 * 1000);
    }
    if (fd >= 0) close(fd);
    return 0;
}

}  // namespace

QVHWCTL_COMMAND("getprop", "getprop [NAME [DEFAULT]]", getpropMain);
QVHWCTL_COMMAND("setprop", "setprop NAME VALUE", setpropMain);
QVHWCTL_COMMAND("start-props", "start-props [BUILD_PROP]", startPropsMain);
QVHWCTL_COMMAND("logcat", "logcat [-f]", logcatMain);

}  // namespace qvhwctl
