// qvhwctl led: the RGB LED service's operations, and a client that watches its notices.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CallbackStub.h"
#include "Command.h"
#include "ParseNumber.h"
#include "ServiceCall.h"
#include "binder/IRgbLedsCallbacks.h"
#include "binder/IRgbLedsService.h"

namespace {

using com::qv::rgbleds::IRgbLedsCallbacks;
using com::qv::rgbleds::IRgbLedsService;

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

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

int usage(const std::string& why) {
    return qvhwctl::usageError("led", why);
}

// Prints each notice as "onValueChange VALUE".
class Watcher : public qvhwctl::CallbackStub<IRgbLedsCallbacks, &IRgbLedsCallbacks::onValueChange> {
  public:
    explicit Watcher(long limit) : mLimit(limit) {}

    android::binder::Status onValueChange(int32_t value) override {
        printf("onValueChange %d\n", value);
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
    long long v = 0;
    if (!qvhw::parseSignedInteger<long long>(text, &v, INT32_MIN, UINT32_MAX, 0)) {
        usage(std::string("not a 32-bit number: '") + text + "'");
        return false;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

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
    while (start < list.size()) {
        size_t comma = list.find(',', start);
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
    return service != nullptr && qvhwctl::callService(service, code, data, reply, "led");
}

void startRequest(android::Parcel* data) {
    data->writeInterfaceToken(IRgbLedsService::descriptor);
}

enum class Answer {
    kFlag,    // bool result: false is the service's failure
    kResult,  // int32 result: 0 is the service's failure (the node write failed)
    kValue,   // int32 value read from the driver, shown in hex and decimal
};

// Sends the int32 arguments and prints the one int32 or bool result as "LABEL: VALUE".
int simple(uint32_t code, const std::vector<int32_t>& args, const char* label, Answer answer) {
    android::Parcel data;
    startRequest(&data);
    for (int32_t v : args) data.writeInt32(v);
    android::Parcel reply;
    if (!call(code, data, &reply)) return kExitFailed;
    int32_t value = 0;
    if (reply.readInt32(&value) != android::OK) return qvhwctl::shortReply("led");
    switch (answer) {
        case Answer::kFlag:
            printf("%s: %s\n", label, value != 0 ? "true" : "false");
            return value != 0 ? kExitOk : kExitAnswerFailed;
        case Answer::kResult:
            printf("%s: %d\n", label, value);
            return value != 0 ? kExitOk : kExitAnswerFailed;
        case Answer::kValue:
            printf("%s: 0x%x (%d)\n", label, static_cast<uint32_t>(value), value);
            return kExitOk;
    }
    return kExitOk;
}

int setList(char** argv) {
    std::vector<int32_t> ids, rest;
    if (!parseList(argv[0], &ids) || !parseValues(argv + 1, 2, &rest)) return qvhwctl::kExitUsage;
    android::Parcel data;
    startRequest(&data);
    data.writeInt32Vector(ids);
    data.writeInt32(rest[0]);
    data.writeInt32(rest[1]);
    android::Parcel reply;
    if (!call(kSetLedList, data, &reply)) return kExitFailed;
    bool result = false;
    if (reply.readBool(&result) != android::OK) return qvhwctl::shortReply("led");
    printf("result: %s\n", result ? "true" : "false");
    return result ? kExitOk : kExitAnswerFailed;
}

// The size of the instance's log, where the daemon says whether an effect file loaded.
off_t logSize() {
    struct stat st;
    return stat((qvhwctl::instanceDir() + "/log").c_str(), &st) == 0 ? st.st_size : 0;
}

// Whether the log lines written since `from` hold the daemon's "cannot load" line. The
// transfer and its log lines are done before the service answers.
bool loadFailedSince(off_t from) {
    int fd = open((qvhwctl::instanceDir() + "/log").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[65536];
    for (ssize_t n; text.size() < (1u << 20) && (n = pread(fd, buf, sizeof buf, from)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
        from += n;
    }
    close(fd);
    return text.find("Error opening xml file") != std::string::npos;
}

int load(const char* path) {
    android::Parcel data;
    startRequest(&data);
    data.writeString16(android::String16(path));
    android::Parcel reply;
    const off_t before = logSize();
    if (!call(kLoadXmlFile, data, &reply)) return kExitFailed;
    int32_t result = 0;
    if (reply.readInt32(&result) != android::OK) return qvhwctl::shortReply("led");
    printf("result: %d\n", result);
    // The service answers 0 whatever became of the file; its log line tells.
    if (loadFailedSince(before)) {
        qvhwctl::error(std::string("led: the daemon could not load the effect file ") + path +
                       " (missing, unreadable or not well-formed; see qvhwctl logcat)");
        return kExitAnswerFailed;
    }
    return kExitOk;
}

// Registers a callback and serves it until a signal (or --count notices) ends the
// process. The service keeps the registration until another client registers.
int watch(int argc, char** argv) {
    long limit = 0;
    if (argc == 3 && strcmp(argv[1], "--count") == 0) {
        if (!qvhw::parseInteger(argv[2], &limit, 1L, LONG_MAX)) {
            return usage(std::string("bad count '") + argv[2] + "'");
        }
    } else if (argc != 1) {
        return usage("watch takes only --count N");
    }
    android::sp<android::IBinder> service = qvhwctl::findService(IRgbLedsService::descriptor);
    if (service == nullptr) return kExitFailed;
    android::sp<Watcher> watcher = new Watcher(limit);
    // The pool serves the callback: it runs before the object is handed out.
    android::ProcessState::self()->startThreadPool();
    android::Parcel data;
    startRequest(&data);
    data.writeStrongBinder(android::IInterface::asBinder(watcher));
    android::Parcel reply;
    if (!qvhwctl::callService(service, kRegisterRgbLedsCallbacks, data, &reply, "led")) {
        return kExitFailed;
    }
    printf("watching\n");
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}

int ledMain(int argc, char** argv) {
    if (argc < 2) return usage("no operation given");
    const std::string sub = argv[1];
    char** args = argv + 2;
    int n = argc - 2;
    // Operations that send int32 numbers: how many, and how the answer reads.
    static const struct {
        const char* name;
        uint32_t code;
        int count;
        const char* label;
        Answer answer;
    } kNumeric[] = {
            {"set-color", kSetRgbColor, 2, "result", Answer::kFlag},
            {"set-brightness", kSetRgbBrightness, 2, "result", Answer::kFlag},
            {"get-color", kGetRgbColor, 1, "color", Answer::kValue},
            {"get-brightness", kGetRgbBrightness, 1, "brightness", Answer::kValue},
            {"standby", kSetRgbEffect, 6, "result", Answer::kResult},
            {"stop", kStopLampEffect, 0, "result", Answer::kResult},
    };
    for (const auto& op : kNumeric) {
        if (sub != op.name) continue;
        if (n != op.count) {
            return usage(sub + " takes " + std::to_string(op.count) + " number" +
                         (op.count == 1 ? "" : "s"));
        }
        std::vector<int32_t> values;
        if (!parseValues(args, n, &values)) return qvhwctl::kExitUsage;
        return simple(op.code, values, op.label, op.answer);
    }
    if (sub == "set-list")
        return n == 3 ? setList(args) : usage("set-list takes IDS COLOR BRIGHTNESS");
    if (sub == "load") return n == 1 ? load(args[0]) : usage("load takes one path");
    if (sub == "watch") return watch(argc - 1, argv + 1);
    return usage("unknown operation '" + sub + "'");
}

}  // namespace

QVHWCTL_COMMAND({"led",
                 "led set-color ID COLOR\n"
                 "led set-brightness ID BRIGHTNESS\n"
                 "led get-color ID\n"
                 "led get-brightness ID\n"
                 "led set-list ID,ID... COLOR BRIGHTNESS\n"
                 "led standby ID TYPE COLOR BRIGHTNESS CONT VAL\n"
                 "led load PATH\n"
                 "led stop\n"
                 "led watch [--count N]",
                 "Numbers are decimal or 0x hexadecimal (0x80000000 and up stand for negative\n"
                 "values). PATH is a path on the board. set-* print \"result: true|false\",\n"
                 "standby and stop \"result: N\"; a false or 0 result exits 3, and so does a\n"
                 "load of an effect file the daemon could not read. watch registers a callback\n"
                 "and prints \"onValueChange VALUE\" per notice, until interrupted or N notices.\n",
                 ledMain});
