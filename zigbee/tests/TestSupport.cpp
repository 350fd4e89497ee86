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

std::string bytes(const std::string& hexText) {
    std::string out;
    std::string digits;
    for (char c : hexText) {
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + hexText);
    for (size_t i = 0; i < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string hex(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        char two[4];
        snprintf(two, sizeof two, "%02X", p[i]);
        if (i > 0) out += ' ';
        out += two;
    }
    return out;
}

std::string hex(const std::string& data) {
    return hex(data.data(), data.size());
}

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath = ptsname(master);
}

Pty::~Pty() {
    if (master >= 0) close(master);
}

std::string captureStdout(const std::function<void()>& body) {
    fflush(stdout);
    char path[] = "/tmp/zigbee-stdout-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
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
    return count - 1;  // the directory's own descriptor
}

}  // namespace zigbee_test
