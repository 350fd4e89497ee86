// The texts that qvhwctl's service verbs print, apart from the binder calls so that tests
// can check them directly.
#pragma once

#include <binder/Parcel.h>
#include <utils/Errors.h>

#include <string>

namespace qvhwctl {

// "-1 (PERMISSION_DENIED)": the decimal status and its name.
std::string statusName(android::status_t status);

// "Result: Parcel(...)" as the platform's `service call` prints a reply, with the newline.
std::string resultLine(const android::Parcel& reply);

}  // namespace qvhwctl
