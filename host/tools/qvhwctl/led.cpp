// qvhwctl led: the RGB LED service's operations, and a client that watches its notices.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CallbackStub.h"
#include "Command.h"
#include "ServiceCall.h"
#include "binder/IRgbLedsCallbacks.h"
#include "binder/IRgbLedsService.h"

namespace {

using com::qv::rgbleds::IRgbLedsCallbacks;
using com::qv::rgbleds::IRgbLedsService;

// Runs the led verb: ledMain chooses a subcommand by name and argument count, the parsers turn
// words into int32 values, and a handler sends at most one transaction through call(). Handlers
// begin the parcel with startRequest and append arguments in wire order; failures go to stderr and
// give exit code 1. watch() is the exception to send and return: it registers a callback binder
// and then gives the main thread to the binder pool. The enumerators count up from 1, so their
// order fixes the transaction codes and kRegisterRgbLedsCallbacks is 9; a new one belongs at the
// end.
enum Code : uint32_t {
    kSetRgbColor = 1,
    kSetRgbBrightness,
    kLoadXmlFile,
    kStopLampEffect,
    kGetRgbBrightness,
    kGetRgbColor,
    kSetRgbEffect,
    kSetLedList,
    kRegisterRgbLedsCallbacks,
};

const char* kUsage =
        "led set-color ID COLOR | set-brightness ID BRIGHTNESS | get-color ID | "
        "get-brightness ID | set-list ID,ID... COLOR BRIGHTNESS | "
        "standby ID TYPE COLOR BRIGHTNESS CONT VAL | load PATH | stop | watch [--count N]";

// Returns 1 so that a handler can end with "return usage()".
int usage() {
    fprintf(stderr, "usage: qvhwctl %s\n  (numbers decimal or 0x hex)\n", kUsage);
    return 1;
}

// Prints each notice as "onValueChange VALUE".
class Watcher : public qvhwctl::CallbackStub<IRgbLedsCallbacks, &IRgbLedsCallbacks::onValueChange> {
  public:
    explicit Watcher(long limit) : mLimit(limit) {}

    android::binder::Status onValueChange(int32_t value) override {
        printf("onValueChange %d\n", value);
        // Output to a pipe or file is block-buffered, so a reader would not see the notice yet.
        // The flush precedes count() because reaching the --count limit ends the process.
        fflush(stdout);
        mLimit.count();
        return android::binder::Status::ok();
    }

  private:
    qvhwctl::NoticeLimit mLimit;
};

// A 32-bit value in decimal or 0x hexadecimal; 0x80000000 to 0xffffffff stand for the
// negative values with that bit pattern, as the driver's texts show them.
bool parseValue(const char* text, int32_t* out) {
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old value would look like an overflow here.
    errno = 0;
    long long v = strtoll(text, &end, 0);
    // An empty word leaves end at text, and trailing characters leave *end set. The range spans
    // both the signed and the unsigned spelling: 0xff00ff00 is 4278255360, passes, and is stored
    // as -16711936.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) {
        fprintf(stderr, "qvhwctl led: not a 32-bit number: %s\n", text);
        return false;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// Stops at the first bad word, for which parseValue has already printed the message. Values before
// it stay in out, so the vector is of no use after false.
bool parseValues(char** texts, int count, std::vector<int32_t>* out) {
    for (int i = 0; i < count; ++i) {
        int32_t v;
        if (!parseValue(texts[i], &v)) return false;
        out->push_back(v);
    }
    return true;
}

// A comma-separated list of ids; "" is the empty list.
bool parseList(const char* text, std::vector<int32_t>* out) {
    std::string list = text;
    size_t start = 0;
    // "" never enters the loop, and "1,2," ends with start at the size, giving 1 and 2. The empty
    // item in "1,,2" does reach parseValue and is refused.
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        // substr takes a length, not an end: in "3,14" the first item has length 1 - 0, and the
        // last passes npos, which means the rest of the text.
        std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
        int32_t v;
        if (!parseValue(item.c_str(), &v)) return false;
        out->push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// One transaction; false with a message when it failed or the reply's status is not OK.
bool call(uint32_t code, const android::Parcel& data, android::Parcel* reply) {
    android::sp<android::IBinder> service = qvhwctl::findService(IRgbLedsService::descriptor);
    // The null test comes first, so callService is not entered without a binder.
    return service != nullptr && qvhwctl::callService(service, code, data, reply, "led");
}

// The token has to be the first thing in the parcel, because the receiving side checks it before
// it reads arguments.
void startRequest(android::Parcel* data) {
    data->writeInterfaceToken(IRgbLedsService::descriptor);
}

// Sends the int32 arguments and prints the one int32 or bool result as "LABEL: VALUE".
int simple(uint32_t code, const std::vector<int32_t>& args, const char* label, bool isBool,
           bool asHex = false) {
    android::Parcel data;
    startRequest(&data);
    // Arguments go out in command-line order, so the order of words in kUsage is also the wire
    // order.
    for (int32_t v : args) data.writeInt32(v);
    android::Parcel reply;
    if (!call(code, data, &reply)) return 1;
    int32_t value = 0;
    // A parcel carries a bool as an int32, so this one read serves both kinds of result.
    if (reply.readInt32(&value) != android::OK) {
        fprintf(stderr, "qvhwctl: led: short reply\n");
        return 1;
    }
    if (isBool) {
        printf("%s: %s\n", label, value != 0 ? "true" : "false");
    } else if (asHex) {
        // The cast gives %x the unsigned value it expects; -1 prints as "0xffffffff (-1)".
        printf("%s: 0x%x (%d)\n", label, static_cast<uint32_t>(value), value);
    } else {
        printf("%s: %d\n", label, value);
    }
    return 0;
}

int setList(char** argv) {
    std::vector<int32_t> ids, rest;
    // All three words are parsed before the parcel is built, so a bad one sends nothing.
    if (!parseList(argv[0], &ids) || !parseValues(argv + 1, 2, &rest)) return 1;
    android::Parcel data;
    startRequest(&data);
    // The vector is preceded by its length: ids 1,2 travel as 2, 1, 2.
    data.writeInt32Vector(ids);
    data.writeInt32(rest[0]);
    data.writeInt32(rest[1]);
    android::Parcel reply;
    if (!call(kSetLedList, data, &reply)) return 1;
    bool result = false;
    if (reply.readBool(&result) != android::OK) {
        fprintf(stderr, "qvhwctl: led: short reply\n");
        return 1;
    }
    printf("result: %s\n", result ? "true" : "false");
    return 0;
}

int load(const char* path) {
    android::Parcel data;
    startRequest(&data);
    data.writeString16(android::String16(path));
    android::Parcel reply;
    if (!call(kLoadXmlFile, data, &reply)) return 1;
    int32_t result = 0;
    reply.readInt32(&result);
    // The service answers 0 whatever became of the file; the log tells.
    printf("result: %d\n", result);
    return 0;
}

// Registers a callback and serves it until a signal (or --count notices) ends the
// process. The service keeps the registration until another client registers.
int watch(int argc, char** argv) {
    // Remains 0 when --count is absent; the check below refuses a count under 1, so 0 cannot be
    // asked for.
    long limit = 0;
    // ledMain passes argv from "watch" on, so "watch --count 3" arrives with argc 3.
    if (argc == 3 && strcmp(argv[1], "--count") == 0) {
        char* end = nullptr;
        limit = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || limit < 1) return usage();
    } else if (argc != 1) {
        return usage();
    }
    android::sp<Watcher> watcher = new Watcher(limit);
    // Started before the registration, so that a notice sent right after it finds a thread to run
    // on.
    android::ProcessState::self()->startThreadPool();
    android::Parcel data;
    startRequest(&data);
    data.writeStrongBinder(android::IInterface::asBinder(watcher));
    android::Parcel reply;
    if (!call(kRegisterRgbLedsCallbacks, data, &reply)) return 1;
    // Printed once the registration has succeeded, so a reader of the output can wait for this
    // line.
    printf("watching\n");
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}

int ledMain(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string sub = argv[1];
    char** args = argv + 2;
    int n = argc - 2;
    std::vector<int32_t> values;
    // The count is tested before parsing. A bad number prints its own message and then falls
    // through to usage(), since no later branch matches the same subcommand.
    if (sub == "set-color" && n == 2 && parseValues(args, n, &values)) {
        return simple(kSetRgbColor, values, "result", true);
    }
    if (sub == "set-brightness" && n == 2 && parseValues(args, n, &values)) {
        return simple(kSetRgbBrightness, values, "result", true);
    }
    if (sub == "get-color" && n == 1 && parseValues(args, n, &values)) {
        return simple(kGetRgbColor, values, "color", false, true);
    }
    if (sub == "get-brightness" && n == 1 && parseValues(args, n, &values)) {
        return simple(kGetRgbBrightness, values, "brightness", false, true);
    }
    if (sub == "standby" && n == 6 && parseValues(args, n, &values)) {
        return simple(kSetRgbEffect, values, "result", false);
    }
    if (sub == "set-list" && n == 3) return setList(args);
    if (sub == "load" && n == 1) return load(args[0]);
    if (sub == "stop" && n == 0) return simple(kStopLampEffect, {}, "result", false);
    if (sub == "watch") return watch(argc - 1, argv + 1);
    return usage();
}

}  // namespace

QVHWCTL_COMMAND("led", kUsage, ledMain);
