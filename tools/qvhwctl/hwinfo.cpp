// qvhwctl hwinfo: the hardware information service's board list, the update package
// match and the package time stamp.
//
//   qvhwctl hwinfo                  the board's entries "type:names", one a line
//   qvhwctl hwinfo match ENTRY...   the match of these package entries: true or false
//   qvhwctl hwinfo timestamp N      stores the package time stamp N (signed 64-bit)
#include <com/qv/hardwareInfo/IHardwareInfoService.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Command.h"
#include "ParseNumber.h"
#include "ServiceCall.h"

namespace {

using com::qv::hardwareInfo::IHardwareInfoService;

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

using Service = qvhwctl::Client<IHardwareInfoService>;

// Serves the hwinfo verb: hwinfoMain() picks an operation from the arguments, and each operation
// opens its own client through connect(), makes one call and turns the outcome into an exit code.
// A missing service or failed call gives kExitFailed, whereas a false result from a call that went
// through gives kExitAnswerFailed. Results go to stdout and messages to stderr.
Service connect() {
    return Service(IHardwareInfoService::descriptor, "hwinfo");
}

int list() {
    Service hwinfo = connect();
    if (!hwinfo) return kExitFailed;
    std::vector<android::String16> entries;
    bool result = false;
    if (!hwinfo.check(hwinfo->getHardwareInfo(&entries, &result))) return kExitFailed;
    // Printed before `result` is looked at, so entries that came with a false answer are still
    // shown.
    for (const android::String16& entry : entries) printf("%s\n", android::String8(entry).c_str());
    // error() adds only the program's name, so the verb is written into the text here.
    if (!result) qvhwctl::error("hwinfo: the service could not read the board's hardware");
    return result ? kExitOk : kExitAnswerFailed;
}

int match(int count, char** entries) {
    std::vector<android::String16> list;
    // With no ENTRY given, count is 0 and an empty list is sent; the answer is left to the
    // service.
    for (int i = 0; i < count; ++i) list.emplace_back(entries[i]);
    Service hwinfo = connect();
    if (!hwinfo) return kExitFailed;
    bool result = false;
    if (!hwinfo.check(hwinfo->isMatchHardwareInfo(list, &result))) return kExitFailed;
    printf("%s\n", result ? "true" : "false");
    return result ? kExitOk : kExitAnswerFailed;
}

int timestamp(const char* text) {
    long long value = 0;
    // Parsed before connecting, so a bad number is reported with the usage even when no board
    // runs.
    if (!qvhw::parseSignedInteger<long long>(text, &value)) {
        return qvhwctl::usageError("hwinfo", std::string("not a 64-bit number: ") + text);
    }
    Service hwinfo = connect();
    if (!hwinfo) return kExitFailed;
    // This call returns no result value, so kExitAnswerFailed cannot occur here.
    return hwinfo.check(hwinfo->setOtaTimestamp(value)) ? kExitOk : kExitFailed;
}

int hwinfoMain(int argc, char** argv) {
    if (argc == 1) return list();
    const std::string sub = argv[1];
    // argv[0] is the verb and argv[1] the operation: "hwinfo match A B" has argc 4 and passes on 2
    // entries.
    if (sub == "match") return match(argc - 2, argv + 2);
    if (sub == "timestamp" && argc == 3) return timestamp(argv[2]);
    // Reached only when the count of arguments is wrong, as the line above takes the valid form.
    if (sub == "timestamp") return qvhwctl::usageError("hwinfo", "timestamp takes one number");
    return qvhwctl::usageError("hwinfo", "unknown operation '" + sub + "'");
}

}  // namespace

// `listed` is left out and so stays true. The details end in a newline because printVerbUsage()
// adds none after them.
QVHWCTL_COMMAND({"hwinfo", "hwinfo\nhwinfo match ENTRY...\nhwinfo timestamp N",
                 "  hwinfo             the board's entries TYPE:NAMES, one a line (exit 3 when\n"
                 "                     the service answers that it could not read them)\n"
                 "  match ENTRY...     whether an update package's entries fit this board:\n"
                 "                     prints true (exit 0) or false (exit 3)\n"
                 "  timestamp N        stores the package time stamp N (signed 64-bit)\n",
                 hwinfoMain});
