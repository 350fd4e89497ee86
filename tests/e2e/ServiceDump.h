// A service's binder dump (what `dumpsys NAME` prints on the board), read by a forked
// client of the instance, so the caller's process never speaks binder itself.
#pragma once

#include <string>

namespace qvhw {
namespace e2e {

// The text that the service |name| of the instance |runDir| writes for the dump request,
// or "" when it is not registered or did not answer within 10 s.
std::string serviceDump(const std::string& runDir, const std::string& name);

}  // namespace e2e
}  // namespace qvhw
