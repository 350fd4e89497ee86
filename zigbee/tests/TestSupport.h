// Test helpers of the Zigbee module: pseudo-terminals, hex bytes, standard output capture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "HexBytes.h"

namespace zigbee_test {

using qvhwtest::bytes;
using qvhwtest::hex;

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
