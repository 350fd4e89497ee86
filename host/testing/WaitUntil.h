// qvhwtest::waitUntil: the one way a test waits for something another thread or process does.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvhwtest {

// Checks `done` until it holds or `timeout` has passed; true when it held. The check runs
// at once, then after pauses that grow from 1 ms to 20 ms, so that a quick event is seen
// quickly and a slow one does not spin. A test gives the timeout it can afford to fail
// after; a loaded machine only makes the wait longer, never the result different.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace qvhwtest
