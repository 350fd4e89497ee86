// Fuzz target: what qvhwctl prints of a service's reply.
//
// A reply parcel comes from the service's process, so its bytes can be anything. Each
// input is one reply: `qvhwctl call` prints it as the platform's `service call` does
// (resultLine), and a typed verb reads its status header and names a failure
// (describeStatus, describeFailure). None of them may read past the parcel or fail.
#include <binder/Parcel.h>
#include <binder/Status.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ServiceOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    android::Parcel reply;
    if (reply.setData(data, size) != android::OK) return 0;
    const std::string line = qvhwctl::resultLine(reply);
    if (line.rfind("Result: Parcel(", 0) != 0 || line.back() != '\n') abort();

    reply.setDataPosition(0);
    qvhwctl::Exchange last;
    last.sent = true;
    last.header = last.answer.readFromParcel(reply);
    android::binder::Status status = last.answer;
    if (last.header == android::OK && status.isOk()) {
        // The header said OK: the verb's own results may still be missing.
        status = android::binder::Status::fromStatusT(android::NOT_ENOUGH_DATA);
    }
    if (qvhwctl::describeFailure(last, status).empty()) abort();
    if (!last.answer.isOk() && qvhwctl::describeStatus(last.answer).empty()) abort();
    return 0;
}
