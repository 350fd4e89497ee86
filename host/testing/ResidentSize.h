// Whether a process's resident size, seen from outside, says what it still holds.
#pragma once

#include <stdlib.h>

namespace qvhwtest {

// Not under a sanitizer: its allocator keeps what a process frees (quarantine, caches of
// its own), so the resident size follows the work done; there the leak check judges leaks.
// The programs under test are built with the test's sanitizer. Not under the arm64
// stage's emulator either (cmake/aarch64-run sets QVHW_EMULATED): the emulator's own code
// cache grows with the code a program runs.
inline bool residentSizeMeaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    return getenv("QVHW_EMULATED") == nullptr;
}

}  // namespace qvhwtest
