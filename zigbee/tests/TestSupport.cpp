// Test helpers of the Zigbee module: pseudo-terminals, hex bytes, standard output capture.
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace zigbee_test {

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave path can be opened only after grantpt and unlockpt have both succeeded, in that
    // order.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // ptsname may reuse a static buffer, so the string keeps a copy that a second Pty cannot
    // overwrite.
    slavePath = ptsname(master);
}

Pty::~Pty() {
    if (master >= 0) close(master);
}

std::string captureStdout(const std::function<void()>& body) {
    // Empties stdio's buffer first, or text printed earlier would land in the capture.
    fflush(stdout);
    char path[] = "/tmp/zigbee-stdout-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    body();
    // Must come before descriptor 1 is restored, or output still buffered would miss the file.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares this file offset, which the writes left at the end.
    lseek(file, 0, SEEK_SET);
    char buffer[512];
    ssize_t got;
    while ((got = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    close(file);
    unlink(path);
    return text;
}

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // With 0, 1 and 2 open, four entries are counted and 3 is returned.
    return count - 1;  // the directory's own descriptor
}

}  // namespace zigbee_test
