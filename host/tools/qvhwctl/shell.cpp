// qvhwctl shell: runs one command line through the daemon's shell service.
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "ServiceCall.h"
#include "binder/IShellService.h"

namespace {

using com::qv::shell::IShellService;

constexpr uint32_t kExecuteCommand = 1;

const char* kUsage = "shell CMD...";

const char* statusName(android::status_t status) {
    switch (status) {
        case android::PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case android::DEAD_OBJECT:
            return "DEAD_OBJECT";
        case android::BAD_TYPE:
            return "BAD_TYPE";
        case android::UNKNOWN_TRANSACTION:
            return "UNKNOWN_TRANSACTION";
        case android::FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        case android::NOT_ENOUGH_DATA:
            return "NOT_ENOUGH_DATA";
        case android::BAD_VALUE:
            return "BAD_VALUE";
        default:
            return strerror(-status);
    }
}

// The words are joined with single spaces into the one command line the service runs, as
// `adb shell` does; quote a word to keep its spaces for the shell on the other side.
// Prints the command's output and exits with its exit status (a command killed by signal N
// gives 128+N); a refused or failed call prints the status on stderr and exits 1.
int shellMain(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qvhwctl %s\n", kUsage);
        return 1;
    }
    std::string line = argv[1];
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];

    android::sp<android::IBinder> service = qvhwctl::findService(IShellService::descriptor);
    if (service == nullptr) return 1;
    android::Parcel data;
    android::Parcel reply;
    data.writeInterfaceToken(IShellService::descriptor);
    data.writeString16(android::String16(line.c_str()));
    android::status_t err = service->transact(kExecuteCommand, data, &reply, 0);
    if (err != android::OK) {
        fprintf(stderr, "qvhwctl: shell: %d (%s)\n", err, statusName(err));
        return 1;
    }
    android::binder::Status status;
    err = status.readFromParcel(reply);
    if (err != android::OK || !status.isOk()) {
        fprintf(stderr, "qvhwctl: shell: %s\n",
                err != android::OK ? statusName(err) : status.toString8().c_str());
        return 1;
    }
    int32_t result = 0;
    std::vector<android::String16> output;
    if (reply.readInt32(&result) != android::OK ||
        reply.readString16Vector(&output) != android::OK) {
        fprintf(stderr, "qvhwctl: shell: short reply\n");
        return 1;
    }
    for (const android::String16& text : output) {
        const android::String8 utf8(text);
        fwrite(utf8.string(), 1, utf8.size(), stdout);
    }
    fflush(stdout);
    return result;
}

}  // namespace

QVHWCTL_COMMAND("shell", kUsage, shellMain);
