// Fuzz target: `qvhwctl logcat`'s reading of the instance's log.
//
// Every process of a board appends to DIR/log, so its lines can hold anything. Each input
// is a log: its first byte picks the output format and a filter, the rest is the file.
// logcat -d reads it line by line (parsing each threadtime line, passing lines of another
// shape through) and writes what it shows to a file, which is emptied for the next input.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Command.h"

namespace {

const char* const kFormats[] = {"threadtime", "brief", "process", "tag", "time", "long"};
const char* const kFilters[] = {"", "-s", "ShellService:I", "*:W"};

struct Instance {
    std::string dir;
    const qvhwctl::Command* logcat = nullptr;

    Instance() {
        const char* base = getenv("TMPDIR");
        dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
              "/qvhw-logcat-fuzz-XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr) abort();
        setenv("QVHW_DEVICE", dir.c_str(), 1);
        logcat = qvhwctl::findCommand("logcat");
        if (logcat == nullptr) abort();
    }
};

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Instance* instance = new Instance;
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    if (!writeFile(instance->dir + "/log", data + 1, size - 1)) abort();
    const std::string out = instance->dir + "/out";
    unlink(out.c_str());
    std::vector<std::string> args = {"logcat", "-d", "-v", kFormats[pick % 6], "-f", out};
    const char* filter = kFilters[(pick / 6) % 4];
    if (*filter != '\0') args.push_back(filter);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (instance->logcat->fn(static_cast<int>(args.size()), argv.data()) != 0) abort();
    return 0;
}
