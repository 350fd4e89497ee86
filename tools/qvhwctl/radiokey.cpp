// qvhwctl radiokey: the radio key service's chip status, signal strength, frequency and events.
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <com/qv/radiokey/BnRadioKeyCallback.h>
#include <com/qv/radiokey/IRadioKeyService.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Command.h"
#include "NoticeLimit.h"
#include "ParseNumber.h"
#include "ServiceCall.h"

namespace {

using android::binder::Status;
using com::qv::radiokey::IRadioKeyService;

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

int usage(const std::string& why) {
    return qvhwctl::usageError("radiokey", why);
}

// Prints each event as "key V1 V2 V3 RSSI", the form `qvhwctl sim key` takes.
class Listener : public com::qv::radiokey::BnRadioKeyCallback {
  public:
    explicit Listener(long limit) : mLimit(limit) {}

    Status onClick(int32_t value1, int32_t value2, int32_t value3, int32_t rssi) override {
        printf("key %d %d %d %d\n", value1, value2, value3, rssi);
        fflush(stdout);
        mLimit.count();
        return Status::ok();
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

using Service = qvhwctl::Client<IRadioKeyService>;

Service connect() {
    return Service(IRadioKeyService::SERVICE_NAME(), "radiokey");
}

bool parseInt(const char* text, long min, long max, long* out) {
    return qvhw::parseSignedInteger(text, out, min, max);
}

// Prints "LABEL: VALUE"; with `negativeFails`, a negative value (the chip status of a
// chip that is missing or not ready) exits 3.
int queryInt(Status (IRadioKeyService::*query)(int32_t*), const char* label, bool negativeFails) {
    Service radiokey = connect();
    if (!radiokey) return kExitFailed;
    int32_t value = 0;
    if (!radiokey.check(((*radiokey).*query)(&value))) return kExitFailed;
    printf("%s: %d\n", label, value);
    return negativeFails && value < 0 ? kExitAnswerFailed : kExitOk;
}

int setFrequency(const char* text) {
    long frequency = 0;
    if (!parseInt(text, INT32_MIN, INT32_MAX, &frequency)) {
        return usage(std::string("not a 32-bit number: '") + text + "'");
    }
    Service radiokey = connect();
    if (!radiokey) return kExitFailed;
    if (!radiokey.check(radiokey->setRadiokeyFrequency(static_cast<int32_t>(frequency)))) {
        return kExitFailed;
    }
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
    Service radiokey = connect();
    if (!radiokey) return kExitFailed;
    // The default signal actions end the process; stdout is flushed after every line.
    android::sp<Listener> listener = new Listener(limit);
    // The pool serves the callback: it runs before the object is handed out.
    android::ProcessState::self()->startThreadPool();
    if (!radiokey.check(radiokey->registerRadioKeyCallback(listener))) return kExitFailed;
    android::sp<ServiceDeath> death = new ServiceDeath();
    radiokey.service()->linkToDeath(death);
    printf("listening\n");
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}

int radiokeyMain(int argc, char** argv) {
    if (argc < 2) return usage("no operation given");
    const std::string sub = argv[1];
    if ((sub == "status" || sub == "rssi") && argc != 2) return usage(sub + " takes no argument");
    if (sub == "status") return queryInt(&IRadioKeyService::getChipStatus, "chip status", true);
    if (sub == "rssi") return queryInt(&IRadioKeyService::getRssiDBm, "rssi", false);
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
