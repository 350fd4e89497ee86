// The radio key service's core: construction, its three threads, chip queries, destruction.
#define LOG_TAG "RadioKeyService"

#include "radiokey/RadioKeyService.h"

#include <android-base/parseint.h>
#include <cutils/properties.h>
#include <log/log.h>
#include <radiokey.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace com {
namespace qv {
namespace radiokey {

using android::binder::Status;

namespace {
constexpr char kFrequencyProperty[] = "persist.radiokey.frequence";
constexpr unsigned kRequestPeriodSeconds = 5;

// The stored frequency as atoi reads it: leading white space, a sign, the digits up to the
// first other character, 0 without digits; a number beyond 64 bits saturates and the
// value is cut to int, as the C library's atoi does with strtol's (atoi's own overflow is
// undefined).
int frequencyOf(const char* text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-') ++text;
    size_t digits = 0;
    while (isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0) return 0;
    int64_t value = 0;
    if (!android::base::ParseInt((negative ? "-" : "") + std::string(text, digits), &value)) {
        value = negative ? INT64_MIN : INT64_MAX;  // only the sign and digits were given
    }
    return static_cast<int>(value);
}
}  // namespace

RadioKeyService::RadioKeyService()
    : mHandler(new MHandler()), mLooper(android::Looper::getForThread()) {}

// Threads start here rather than in the constructor: a thread's temporary strong pointer
// is then never the first one, so it cannot end the service while the module sets it up.
void RadioKeyService::onFirstRef() {
    threadInitialize();
}

void RadioKeyService::threadInitialize() {
    const android::wp<RadioKeyService> self(this);
    mSetupThread = new SetupThread(self);
    android::status_t status = mSetupThread->run("RadioKeyService-SetupThread", 0, 0);
    if (status != android::OK) {
        // The set-up thread's failure line names the receive thread, as the field logs do.
        ALOGE("Unable to start recv thread: %s", strerror(-status));
    }
    // A failure to start the other two is not reported: the service runs on without them.
    mRecvThread = new RecvThread(self);
    mRecvThread->run("RadioKeyService-RecvThread", 0, 0);
    mRequestThread = new RequestThread(self);
    mRequestThread->run("RadioKeyService-RequestThread", 0, 0);
}

bool RadioKeyService::SetupThread::threadLoop() {
    char value[PROPERTY_VALUE_MAX];
    property_get(kFrequencyProperty, value, "433");
    const int frequency = frequencyOf(value);
    ALOGE("RadioKeyService init, frequency=[%d]\n", frequency);
    radiokey_init(frequency);
    android::sp<RadioKeyService> service = mService.promote();
    if (service != nullptr) service->mChipReady = true;
    return false;
}

// Never sleeps: the chip library's poll itself waits a bounded time for an event. The
// service is held only for one iteration, so the loop ends once the service is gone.
bool RadioKeyService::RecvThread::threadLoop() {
    int value1 = 0;
    int value2 = 0;
    int value3 = 0;
    android::sp<RadioKeyService> service = mService.promote();
    if (radiokey_recv_poll(&value1, &value2, &value3) == 0) {
        const int rssi = radiokey_get_rssi_dbm();
        if (service != nullptr) service->onClick(value1, value2, value3, rssi);
    }
    return true;
}

bool RadioKeyService::RequestThread::threadLoop() {
    ALOGE("request");
    sleep(kRequestPeriodSeconds);
    return true;
}

void RadioKeyService::MHandler::handleMessage(const android::Message& message) {
    if (message.what == 0) return;
    ALOGE("%s: unknown message type %d", "handleMessage", message.what);
}

Status RadioKeyService::getChipStatus(int32_t* status) {
    *status = mChipReady ? radiokey_detect_chip() : -1;
    return Status::ok();
}

Status RadioKeyService::getRssiDBm(int32_t* rssi) {
    *rssi = radiokey_get_rssi_dbm();
    return Status::ok();
}

// No range check: the chip library is the judge of the frequency, and the stored value
// initialises the chip at the next start of the daemon. A value that could not be stored
// leaves the next start on the old frequency: that is logged, and the chip is re-set all
// the same (the client's answer does not change).
Status RadioKeyService::setRadiokeyFrequency(int32_t frequency) {
    char value[PROPERTY_VALUE_MAX];
    snprintf(value, sizeof value, "%d", frequency);
    if (property_set(kFrequencyProperty, value) != 0) {
        ALOGE("set property failed -> %s: %s", kFrequencyProperty, value);
    }
    ALOGE("set property -> %s", value);
    mChipReady = false;
    radiokey_reset(frequency);
    mChipReady = true;
    return Status::ok();
}

// The threads are neither stopped nor joined: each ends after its current iteration once
// nothing else holds it, and a receive iteration that can no longer promote the service
// delivers nothing.
RadioKeyService::~RadioKeyService() {
    radiokey_uninit();
    mSetupThread.clear();
    mRequestThread.clear();
    mRecvThread.clear();
    {
        std::lock_guard<std::mutex> guard(mLock);
        mCallbacks.clear();
    }
    mLooper.clear();
    mHandler.clear();
}

}  // namespace radiokey
}  // namespace qv
}  // namespace com
