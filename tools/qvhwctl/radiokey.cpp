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

constexpr uint32_t kGetRssiDBm = 1;
constexpr uint32_t kRegisterCallback = 2;
constexpr uint32_t kGetChipStatus = 3;
constexpr uint32_t kSetFrequency = 4;

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

int usage(const std::string& why) {
    return qvhwctl::usageError("radiokey", why);
}

// Prints each event as "key V1 V2 V3 RSSI", the form `qvhwctl sim key` takes.
class Listener : public qvhwctl::CallbackStub<IRadioKeyCallback, &IRadioKeyCallback::onClick> {
  public:
    explicit Listener(long limit) : mLimit(limit) {}

    android::binder::Status onClick(int32_t value1, int32_t value2, int32_t value3,
                                    int32_t rssi) override {
        printf("key %d %d %d %d\n", value1, value2, value3, rssi);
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
        qvhwctl::error("radiokey: the service died");
        _exit(1);
    }
};

android::sp<android::IBinder> findService() {
    return qvhwctl::findService(IRadioKeyService::SERVICE_NAME());
}

bool call(const android::sp<android::IBinder>& service, uint32_t code, const android::Parcel& data,
          android::Parcel* reply) {
    return qvhwctl::callService(service, code, data, reply, "radiokey");
}

bool parseInt(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// Prints "LABEL: VALUE"; with `negativeFails`, a negative value (the chip status of a
// chip that is missing or not ready) exits 3.
int queryInt(uint32_t code, const char* label, bool negativeFails) {
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return kExitFailed;
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    if (!call(service, code, data, &reply)) return kExitFailed;
    int32_t value = 0;
    if (reply.readInt32(&value) != android::OK) return qvhwctl::shortReply("radiokey");
    printf("%s: %d\n", label, value);
    return negativeFails && value < 0 ? kExitAnswerFailed : kExitOk;
}

int setFrequency(const char* text) {
    long frequency = 0;
    if (!parseInt(text, INT32_MIN, INT32_MAX, &frequency)) {
        return usage(std::string("not a 32-bit number: '") + text + "'");
    }
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return kExitFailed;
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    data.writeInt32(static_cast<int32_t>(frequency));
    if (!call(service, kSetFrequency, data, &reply)) return kExitFailed;
    printf("frequency: %ld\n", frequency);
    return kExitOk;
}

// Registers a callback and serves it until a signal (or --count events) ends the process;
// the service drops the entry on the death notice.
int listen(int argc, char** argv) {
    long limit = 0;
    if (argc == 4 && strcmp(argv[2], "--count") == 0) {
        if (!parseInt(argv[3], 1, 1000000, &limit)) {
            return usage(std::string("bad count '") + argv[3] + "'");
        }
    } else if (argc != 2) {
        return usage("listen takes only --count N");
    }
    android::sp<android::IBinder> service = findService();
    if (service == nullptr) return kExitFailed;
    // The default signal actions end the process; stdout is flushed after every line.
    android::sp<Listener> listener = new Listener(limit);
    // The pool serves the callback: it runs before the object is handed out.
    android::ProcessState::self()->startThreadPool();
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    data.writeStrongBinder(android::IInterface::asBinder(listener));
    if (!call(service, kRegisterCallback, data, &reply)) return kExitFailed;
    android::sp<ServiceDeath> death = new ServiceDeath();
    service->linkToDeath(death);
    printf("listening\n");
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}

int radiokeyMain(int argc, char** argv) {
    if (argc < 2) return usage("no operation given");
    const std::string sub = argv[1];
    if ((sub == "status" || sub == "rssi") && argc != 2) return usage(sub + " takes no argument");
    if (sub == "status") return queryInt(kGetChipStatus, "chip status", true);
    if (sub == "rssi") return queryInt(kGetRssiDBm, "rssi", false);
    if (sub == "frequency")
        return argc == 3 ? setFrequency(argv[2]) : usage("frequency takes one number");
    if (sub == "listen") return listen(argc, argv);
    return usage("unknown operation '" + sub + "'");
}

}  // namespace

QVHWCTL_COMMAND(
        {"radiokey",
         "radiokey status\nradiokey rssi\nradiokey frequency N\nradiokey listen [--count N]",
         "  status          the chip status (exit 3 when negative: no chip, or not ready)\n"
         "  rssi            the last event's signal strength in dBm\n"
         "  frequency N     sets the receiver's frequency (persist.radiokey.frequence)\n"
         "  listen          prints \"key V1 V2 V3 RSSI\" per event until interrupted,\n"
         "                  or until N events with --count N\n",
         radiokeyMain});
