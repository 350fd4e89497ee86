// The texts that qvhwctl's service verbs print, apart from the binder calls so that tests
// can check them directly.
#pragma once

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>

#include <string>

namespace qvhwctl {

// "-1 (PERMISSION_DENIED)": the decimal status and its name. The one place a status is
// named: never strerror(), which means nothing for a binder status (and is undefined
// for INT32_MIN, UNKNOWN_ERROR).
std::string statusName(android::status_t status);

// A failed reply status: "transaction failed: -2147483646 (FAILED_TRANSACTION)",
// "service-specific error 4: text", "exception -1 (EX_SECURITY): text".
std::string describeStatus(const android::binder::Status& status);

// "Result: Parcel(...)" as the platform's `service call` prints a reply, with the newline.
std::string resultLine(const android::Parcel& reply);

}  // namespace qvhwctl
