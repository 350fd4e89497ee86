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

// What the last transaction of a typed verb brought back, before the generated proxy
// read its results: the transport's status, and the reply's status header.
struct Exchange {
    bool sent = false;
    android::status_t transport = android::OK;
    android::status_t header = android::OK;  // reading the header
    android::binder::Status answer;          // the header, when it was read
};

// Why a typed verb's call failed, as it prints it after "qvhwctl: VERB: ":
// "transaction failed: -32 (DEAD_OBJECT)", "permission denied: -1 (PERMISSION_DENIED)",
// "unreadable reply status: ...", the service's failure status (describeStatus(), after
// "permission denied: " for a security exception), or "short reply" when the header said
// OK and the results were missing. `status` is what the proxy answered; it is named alone
// when no transaction was sent (the proxy failed before sending).
std::string describeFailure(const Exchange& last, const android::binder::Status& status);

// "Result: Parcel(...)" as the platform's `service call` prints a reply, with the newline.
std::string resultLine(const android::Parcel& reply);

}  // namespace qvhwctl
