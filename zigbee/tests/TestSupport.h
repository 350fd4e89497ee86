// Test helpers of the Zigbee module: pseudo-terminals, hex bytes, standard output capture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace zigbee_test {

// "1a c0 38" or "1A C0 38 bc" -> bytes; blanks and commas are ignored.
std::string bytes(const std::string& hex);
// Bytes -> "1A C0 38" (upper case, single blanks).
std::string hex(const std::string& bytes);
std::string hex(const void* data, size_t size);

// A pseudo-terminal pair: the master stays here, the slave is opened by path.
struct Pty {
    Pty();
    ~Pty();
    int master = -1;
    std::string slavePath;
};

// Runs `body` with standard output going to a file; answers what was printed.
std::string captureStdout(const std::function<void()>& body);

// Open descriptors of this process (to see that nothing is left open).
int openDescriptors();

}  // namespace zigbee_test
