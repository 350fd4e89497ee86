// list / check / call: the platform's `service` command for a board instance, with its
// arguments, output and exit codes (qvhwctl's verbs, and the board's `service`).
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <stdlib.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Command.h"
#include "ServiceCall.h"
#include "ServiceOutput.h"

using namespace android;

namespace qvhwctl {
namespace {

// The platform tool's exit code for usage errors and missing services.
constexpr int kUsageExit = 10;
// ... and for an unreachable service manager.
constexpr int kNoServiceManagerExit = 20;

void showUsage() {
    const std::string name = usageName();
    fprintf(stderr,
            "Usage: %s list\n"
            "       %s check SERVICE\n"
            "       %s call SERVICE CODE [i32 N | i64 N | f N | d N | s16 "
            "STR | null ] ...\n"
            "Options:\n"
            "   i32: Write the 32-bit integer N into the send parcel.\n"
            "   i64: Write the 64-bit integer N into the send parcel.\n"
            "   f:   Write the 32-bit single-precision number N into the send parcel.\n"
            "   d:   Write the 64-bit double-precision number N into the send parcel.\n"
            "   s16: Write the UTF-16 string STR into the send parcel.\n"
            "   null: Write a null binder into the send parcel.\n",
            name.c_str(), name.c_str(), name.c_str());
}

int usageError(const std::string& message) {
    fprintf(stderr, "service: %s\n", message.c_str());
    showUsage();
    return kUsageExit;
}

// check asks the service manager alone, which a daemon holding its start-up does not
// hold; list and call ask the services.
sp<IServiceManager> serviceManager(bool services = true) {
    return qvhwctl::serviceManager(true, services);
}

// The platform tool's line, then why (no board, or one that did not finish booting) and
// what to do.
int noServiceManager() {
    fprintf(stderr, "service: Unable to get default service manager!\n");
    error(qvhwctl::boardFailure());
    return kNoServiceManagerExit;
}

// The descriptor a service answers to INTERFACE_TRANSACTION; empty when it does not
// (*status then says why, when given).
String16 interfaceName(const sp<IBinder>& service, status_t* status = nullptr) {
    if (status != nullptr) *status = DEAD_OBJECT;
    if (service == nullptr) return String16();
    Parcel data, reply;
    const status_t sent = service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply);
    if (status != nullptr) *status = sent;
    if (sent != NO_ERROR) return String16();
    return reply.readString16();
}

std::string utf8(const String16& s) {
    return std::string(String8(s).string());
}

int listMain(int argc, char** argv) {
    sp<IServiceManager> sm = serviceManager();
    if (sm == nullptr) return noServiceManager();
    Vector<String16> services = sm->listServices();
    printf("Found %zu services:\n", services.size());
    for (size_t i = 0; i < services.size(); ++i) {
        sp<IBinder> service = sm->checkService(services[i]);
        status_t status = OK;
        const String16 descriptor = interfaceName(service, &status);
        // The platform prints "[]" for a service that does not answer as for one without
        // a descriptor; here a service that does not answer says why.
        if (status != OK) {
            printf("%zu\t%s: (does not answer: %s; see %s)\n", i, utf8(services[i]).c_str(),
                   statusName(status).c_str(), toolCommand("logcat").c_str());
            continue;
        }
        printf("%zu\t%s: [%s]\n", i, utf8(services[i]).c_str(), utf8(descriptor).c_str());
    }
    return 0;
}

int checkMain(int argc, char** argv) {
    if (argc < 2) return usageError("No service specified for check");
    sp<IServiceManager> sm = serviceManager(false);
    if (sm == nullptr) return noServiceManager();
    sp<IBinder> service = sm->checkService(String16(argv[1]));
    printf("Service %s%s\n", argv[1], service == nullptr ? ": not found" : ": found");
    return 0;
}

using Writer = std::function<void(Parcel*)>;

// Turns the call arguments into parcel writes; "" on success, else the usage error. The
// platform's tool reads numbers with atoi/atoll/atof, and so does this one.
std::string parseCallArgs(int argc, char** argv, std::vector<Writer>* writers) {
    struct Kind {
        const char* word;
        const char* missing;  // the error when the value is missing
        Writer (*make)(const char* value);
    };
    static const Kind kinds[] = {
            {"i32", "no integer supplied for 'i32'",
             [](const char* v) -> Writer {
                 int32_t n = atoi(v);
                 return [n](Parcel* p) { p->writeInt32(n); };
             }},
            {"i64", "no integer supplied for 'i64'",
             [](const char* v) -> Writer {
                 int64_t n = atoll(v);
                 return [n](Parcel* p) { p->writeInt64(n); };
             }},
            {"s16", "no string supplied for 's16'",
             [](const char* v) -> Writer {
                 String16 s(v);
                 return [s](Parcel* p) { p->writeString16(s); };
             }},
            {"f", "no number supplied for 'f'",
             [](const char* v) -> Writer {
                 float n = static_cast<float>(atof(v));
                 return [n](Parcel* p) { p->writeFloat(n); };
             }},
            {"d", "no number supplied for 'd'",
             [](const char* v) -> Writer {
                 double n = atof(v);
                 return [n](Parcel* p) { p->writeDouble(n); };
             }},
    };
    for (int i = 0; i < argc;) {
        if (strcmp(argv[i], "null") == 0) {
            writers->push_back([](Parcel* p) { p->writeStrongBinder(nullptr); });
            ++i;
            continue;
        }
        const Kind* kind = nullptr;
        for (const Kind& k : kinds) {
            if (strcmp(argv[i], k.word) == 0) kind = &k;
        }
        if (kind == nullptr) return std::string("unknown option ") + argv[i];
        if (i + 1 >= argc) return kind->missing;
        writers->push_back(kind->make(argv[i + 1]));
        i += 2;
    }
    return "";
}

int callMain(int argc, char** argv) {
    if (argc < 2) return usageError("No service specified for call");
    if (argc < 3) return usageError("No code specified for call");
    const char* name = argv[1];
    uint32_t code = static_cast<uint32_t>(atoi(argv[2]));
    std::vector<Writer> writers;
    std::string argError = parseCallArgs(argc - 3, argv + 3, &writers);

    sp<IServiceManager> sm = serviceManager();
    if (sm == nullptr) return noServiceManager();
    sp<IBinder> service = sm->checkService(String16(name));
    String16 ifName = interfaceName(service);
    if (service == nullptr || ifName.size() == 0) {
        fprintf(stderr, "service: Service %s does not exist\n", name);
        return kUsageExit;
    }
    // The platform's tool sends the arguments it read before a bad one; a usage error
    // here sends nothing.
    if (!argError.empty()) return usageError(argError);

    Parcel data, reply;
    data.writeInterfaceToken(ifName);
    for (const Writer& write : writers) write(&data);
    status_t status = service->transact(code, data, &reply, 0);
    fputs(resultLine(reply).c_str(), stdout);
    if (status != NO_ERROR) {
        fflush(stdout);
        fprintf(stderr, "service: transaction failed: %s\n", statusName(status).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

constexpr const char kServiceDetails[] =
        "As the platform's service tool: list prints the registered services with their\n"
        "interfaces, check says whether SERVICE is registered, call sends one transaction\n"
        "CODE with the interface token and the arguments and prints the reply parcel:\n"
        "   i32: Write the 32-bit integer N into the send parcel.\n"
        "   i64: Write the 64-bit integer N into the send parcel.\n"
        "   f:   Write the 32-bit single-precision number N into the send parcel.\n"
        "   d:   Write the 64-bit double-precision number N into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n"
        "   null: Write a null binder into the send parcel.\n"
        "Exit status: 0; 10 usage or no such service; 20 no service manager; 1 when the\n"
        "transaction itself failed (its status named on stderr).\n";
QVHWCTL_COMMAND({"list", "list", kServiceDetails, listMain});
QVHWCTL_COMMAND({"check", "check SERVICE", kServiceDetails, checkMain});
QVHWCTL_COMMAND({"call", "call SERVICE CODE [i32 N | i64 N | f N | d N | s16 STR | null] ...",
                 kServiceDetails, callMain});

}  // namespace qvhwctl
