// qvhwctl radiokey: the radio key service's chip status, signal strength, frequency and events.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CallbackStub.h"
#include "Command.h"
#include "ServiceCall.h"
#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"

namespace {

using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::IRadioKeyService;

// Runs the radiokey verb: radiokeyMain picks the subcommand, whose handler finds the service,
// sends one transaction and returns 1 on failure. Requests start with the interface token,
// followed by the arguments. listen() lives on after its transaction: binder threads deliver
// events to Listener, and ServiceDeath ends the process if the service goes away. These constants
// are the transaction codes on the wire, so changing one changes which operation the service is
// asked for.
constexpr uint32_t kGetRssiDBm = 1;
constexpr uint32_t kRegisterCallback = 2;
constexpr uint32_t kGetChipStatus = 3;
constexpr uint32_t kSetFrequency = 4;

const char* kUsage = "radiokey status | rssi | frequency N | listen [--count N]";

// Prints each event as "key V1 V2 V3 RSSI", the form `qvhwctl sim key` takes.
class Listener : public qvhwctl::CallbackStub<IRadioKeyCallback, &IRadioKeyCallback::onClick> {
  public:
    explicit Listener(long limit) : mLimit(limit) {}

    android::binder::Status onClick(int32_t value1, int32_t value2, int32_t value3,
                                    int32_t rssi) override {
        printf("key %d %d %d %d\n", value1, value2, value3, rssi);
        // Flushed before count(), which may end the process, and so that a reader on a pipe gets
        // the event at once.
        fflush(stdout);
        mLimit.count();
        return android::binder::Status::ok();
    }

  private:
    qvhwctl::NoticeLimit mLimit;
};

// A listener whose service has gone would wait for ever: it ends instead.
class ServiceDeath : public android::IBinder::DeathRecipient {
  public:
    void binderDied(const android::wp<android::IBinder>&) override {
        fprintf(stderr, "qvhwctl: radiokey_service died\n");
        // This runs on a binder thread while the main thread sits in joinThreadPool. _exit ends
        // the whole process without running static destructors under the other threads; it flushes
        // no stdio, which is why the event lines are flushed as they are printed.
        _exit(1);
    }
};

// The lookup goes by service name, whereas the requests carry the interface descriptor as their
// token.
android::sp<android::IBinder> findService() {
    return qvhwctl::findService(IRadioKeyService::SERVICE_NAME());
}

bool call(const android::sp<android::IBinder>& service, uint32_t code, const android::Parcel& data,
          android::Parcel* reply) {
    return qvhwctl::callService(service, code, data, reply, "radiokey_service");
}

// Accepts base 10 alone, so "0x10" stops at the x and is refused. out is written only on success.
bool parseInt(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    // errno catches values too large for long, and the bounds narrow that further: 2147483648 fits
    // a 64-bit long but fails setFrequency's maximum.
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// Serves both status and rssi, since neither takes an argument and both answer with one int32.
int queryInt(uint32_t code, const char* label) {
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return 1;
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    if (!call(service, code, data, &reply)) return 1;
    int32_t value = 0;
    if (reply.readInt32(&value) != android::OK) {
        fprintf(stderr, "qvhwctl: radiokey_service: short reply\n");
        return 1;
    }
    printf("%s: %d\n", label, value);
    return 0;
}

int setFrequency(const char* text) {
    long frequency = 0;
    // Checked before the service is looked up, so a bad number sends nothing, and the int32 cast
    // below cannot change the value.
    if (!parseInt(text, INT32_MIN, INT32_MAX, &frequency)) {
        fprintf(stderr, "qvhwctl: radiokey frequency: not a 32-bit number: %s\n", text);
        return 1;
    }
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return 1;
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    data.writeInt32(static_cast<int32_t>(frequency));
    if (!call(service, kSetFrequency, data, &reply)) return 1;
    printf("frequency: %ld\n", frequency);
    return 0;
}

// Registers a callback and serves it until a signal (or --count events) ends the process;
// the service drops the entry on the death notice.
int listen(int argc, char** argv) {
    long limit = 0;
    // argv still holds the verb and the subcommand here, so "radiokey listen --count 5" has argc 4
    // and its number in argv[3].
    if (argc == 4 && strcmp(argv[2], "--count") == 0) {
        if (!parseInt(argv[3], 1, 1000000, &limit)) {
            fprintf(stderr, "qvhwctl: radiokey listen: bad count: %s\n", argv[3]);
            return 1;
        }
    } else if (argc != 2) {
        fprintf(stderr, "usage: qvhwctl %s\n", kUsage);
        return 1;
    }
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return 1;
    // The default signal actions end the process; stdout is flushed after every line.
    android::sp<Listener> listener = new Listener(limit);
    // The pool runs before the callback is registered, so an early event has a thread to serve it.
    android::ProcessState::self()->startThreadPool();
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    data.writeStrongBinder(android::IInterface::asBinder(listener));
    if (!call(service, kRegisterCallback, data, &reply)) return 1;
    // Held in a local until the function ends, because a binder proxy keeps just a weak reference
    // to its death recipient.
    android::sp<ServiceDeath> death = new ServiceDeath();
    service->linkToDeath(death);
    printf("listening\n");
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}

int radiokeyMain(int argc, char** argv) {
    // Without a subcommand this is "", which matches no branch and ends at the usage text.
    const std::string sub = argc >= 2 ? argv[1] : "";
    if (sub == "status" && argc == 2) return queryInt(kGetChipStatus, "chip status");
    if (sub == "rssi" && argc == 2) return queryInt(kGetRssiDBm, "rssi");
    if (sub == "frequency" && argc == 3) return setFrequency(argv[2]);
    if (sub == "listen") return listen(argc, argv);
    fprintf(stderr, "usage: qvhwctl %s\n", kUsage);
    return 1;
}

}  // namespace

QVHWCTL_COMMAND("radiokey", kUsage, radiokeyMain);
