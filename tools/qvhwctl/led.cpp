// qvhwctl led: the RGB LED service's operations, and a client that watches its notices.
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <com/qv/rgbleds/BnRgbLedsCallbacks.h>
#include <com/qv/rgbleds/IRgbLedsService.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "LogClient.h"
#include "NoticeLimit.h"
#include "ParseNumber.h"
#include "ServiceCall.h"

namespace {

using android::binder::Status;
using com::qv::rgbleds::IRgbLedsService;

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

int usage(const std::string& why) {
    return qvhwctl::usageError("led", why);
}

// Prints each notice as "onValueChange VALUE".
class Watcher : public com::qv::rgbleds::BnRgbLedsCallbacks {
  public:
    explicit Watcher(long limit) : mLimit(limit) {}

    Status onValueChange(int32_t value) override {
        printf("onValueChange %d\n", value);
        fflush(stdout);
        mLimit.count();
        return Status::ok();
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

using Service = qvhwctl::Client<IRgbLedsService>;

Service connect() {
    return Service(IRgbLedsService::descriptor, "led");
}

enum class Answer {
    kFlag,    // bool result: false is the service's failure
    kResult,  // int32 result: 0 is the service's failure (the node write failed)
    kValue,   // int32 value read from the driver, shown in hex and decimal
};

// One operation that takes int32 numbers, its one result as an int32 (a bool as 0 or 1).
using Operation = Status (*)(IRgbLedsService& leds, const int32_t* args, int32_t* value);

// Calls `op` with the numbers and prints its result as "LABEL: VALUE".
int simple(Operation op, const std::vector<int32_t>& args, const char* label, Answer answer) {
    Service leds = connect();
    if (!leds) return kExitFailed;
    int32_t value = 0;
    if (!leds.check(op(*leds, args.data(), &value))) return kExitFailed;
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
    Service leds = connect();
    if (!leds) return kExitFailed;
    bool result = false;
    if (!leds.check(leds->setLedList(ids, rest[0], rest[1], &result))) return kExitFailed;
    printf("result: %s\n", result ? "true" : "false");
    return result ? kExitOk : kExitAnswerFailed;
}

// How many of the daemon's "cannot load" lines the log holds: it logs one before the
// service answers, and the log daemon answers with every line sent before. A count, not a
// time: under --time-rate the daemon's clock runs ahead of this one. -1 without an answer.
long loadFailures() {
    std::vector<std::string> messages;
    if (!qvhwctl::logMessages(&messages)) return -1;
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("Error opening xml file") != std::string::npos;
    });
}

int load(const char* path) {
    Service leds = connect();
    if (!leds) return kExitFailed;
    const long before = loadFailures();
    int32_t result = 0;
    if (!leds.check(leds->loadXmlFile(android::String16(path), &result))) return kExitFailed;
    printf("result: %d\n", result);
    // The service answers 0 whatever became of the file; its log line tells.
    if (before >= 0 && loadFailures() > before) {
        qvhwctl::error(std::string("led: the daemon could not load the effect file ") + path +
                       " (missing, not a regular file, above 256 KiB or not well-formed; see "
                       "qvhwctl logcat)");
        return kExitAnswerFailed;
    }
    return kExitOk;
}

// What each notice value stands for: the daemon sends one fixed value per operation.
constexpr struct {
    int32_t value;
    const char* meaning;
} kNoticeValues[] = {
        {64, "setRgbColor (set-color)"},
        {82, "setRgbBrightness (set-brightness)"},
        {101, "getRgbColor (get-color)"},
        {124, "getRgbBrightness (get-brightness)"},
};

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
    Service leds = connect();
    if (!leds) return kExitFailed;
    // The service holds one callback, not a list: registering takes the slot from
    // whichever app holds it, so the user is told before it happens.
    qvhwctl::error(
            "led watch: the LED service keeps one callback: this one replaces the one "
            "registered now (the app that registered it hears nothing until it registers "
            "again)");
    std::string legend;
    for (const auto& n : kNoticeValues) {
        legend += (legend.empty() ? "" : ", ") + std::to_string(n.value) + " " + n.meaning;
    }
    qvhwctl::error("led watch: notice values: " + legend + "; the other operations send none");
    android::sp<Watcher> watcher = new Watcher(limit);
    // The pool serves the callback: it runs before the object is handed out.
    android::ProcessState::self()->startThreadPool();
    if (!leds.check(leds->registerRgbLedsCallbacks(watcher))) return kExitFailed;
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
        Operation op;
        int count;
        const char* label;
        Answer answer;
    } kNumeric[] = {
            {"set-color",
             [](IRgbLedsService& leds, const int32_t* a, int32_t* value) {
                 bool result = false;
                 Status status = leds.setRgbColor(a[0], a[1], &result);
                 *value = result;
                 return status;
             },
             2, "result", Answer::kFlag},
            {"set-brightness",
             [](IRgbLedsService& leds, const int32_t* a, int32_t* value) {
                 bool result = false;
                 Status status = leds.setRgbBrightness(a[0], a[1], &result);
                 *value = result;
                 return status;
             },
             2, "result", Answer::kFlag},
            {"get-color",
             [](IRgbLedsService& leds, const int32_t* a, int32_t* value) {
                 return leds.getRgbColor(a[0], value);
             },
             1, "color", Answer::kValue},
            {"get-brightness",
             [](IRgbLedsService& leds, const int32_t* a, int32_t* value) {
                 return leds.getRgbBrightness(a[0], value);
             },
             1, "brightness", Answer::kValue},
            {"standby",
             [](IRgbLedsService& leds, const int32_t* a, int32_t* value) {
                 return leds.setRgbEffect(a[0], a[1], a[2], a[3], a[4], a[5], value);
             },
             6, "result", Answer::kResult},
            {"stop",
             [](IRgbLedsService& leds, const int32_t*, int32_t* value) {
                 return leds.stopLampEffect(value);
             },
             0, "result", Answer::kResult},
    };
    for (const auto& op : kNumeric) {
        if (sub != op.name) continue;
        if (n != op.count) {
            return usage(sub + " takes " + std::to_string(op.count) + " number" +
                         (op.count == 1 ? "" : "s"));
        }
        std::vector<int32_t> values;
        if (!parseValues(args, n, &values)) return qvhwctl::kExitUsage;
        return simple(op.op, values, op.label, op.answer);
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
                 "and prints \"onValueChange VALUE\" per notice, until interrupted or N notices.\n"
                 "The service keeps one callback: watch replaces the one registered (an app's)\n"
                 "and says so on stderr. VALUE is 64 after setRgbColor, 82 after\n"
                 "setRgbBrightness, 101 after getRgbColor, 124 after getRgbBrightness.\n",
                 ledMain});
