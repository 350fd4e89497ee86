// The service manager's client side: BpServiceManager and defaultServiceManager().
#include <binder/IServiceManager.h>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <utils/String8.h>
#include <utils/SystemClock.h>

#include "KernelTransport.h"
#include "Transport.h"

#ifdef QVHW_HAVE_CUTILS
#include <cutils/properties.h>
#endif

#include <string.h>
#include <unistd.h>

#include <mutex>

#undef LOG_TAG
// Looks up, registers and lists services by sending transactions to the service manager.
// defaultServiceManager waits until the context object answers a ping, wraps it in a
// BpServiceManager and shares that proxy until its binder is no longer alive. Each request begins
// with the interface token, followed by its arguments in a fixed order that the receiving side
// must read alike.
#define LOG_TAG "ServiceManager"

namespace android {

namespace {

// Only the exact value "1" counts as booted. A build without the property library reports false,
// so getService then keeps to its short sleep.
bool systemBootCompleted() {
#ifdef QVHW_HAVE_CUTILS
    char value[PROPERTY_VALUE_MAX];
    property_get("sys.boot_completed", value, "0");
    return strcmp(value, "1") == 0;
#else
    return false;
#endif
}

}  // namespace

class BpServiceManager : public BpInterface<IServiceManager> {
  public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    sp<IBinder> getService(const String16& name) const override {
        sp<IBinder> svc = checkService(name);
        if (svc != nullptr) return svc;

        // Polls like the platform: a short sleep while the system boots, a long one after.
        const int64_t deadline = uptimeMillis() + 5000;
        // Chosen once for the whole wait. usleep takes microseconds, so 100 becomes 100000, a
        // tenth of a second, and 1000 becomes one second: within the 5000 ms that allows roughly
        // 50 tries while booting and 5 afterwards.
        const useconds_t sleepMs = systemBootCompleted() ? 1000 : 100;
        const String8 driver = ProcessState::self()->getDriverName();
        const String8 name8(name);
        int n = 0;
        while (uptimeMillis() < deadline) {
            // Logs on tries 0, 10, 20 and so on, about once a second with the short sleep and only
            // once with the long one.
            if (n++ % 10 == 0) {
                ALOGI("Waiting for service '%s' on '%s'...", name8.string(), driver.string());
            }
            usleep(1000 * sleepMs);
            svc = checkService(name);
            if (svc != nullptr) return svc;
        }
        ALOGW("Service %s didn't start. Returning NULL", name8.string());
        return nullptr;
    }

    // Asks once and does not wait. A failed transaction also gives null, which getService takes as
    // not there yet and tries again.
    sp<IBinder> checkService(const String16& name) const override {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        if (remote()->transact(CHECK_SERVICE_TRANSACTION, data, &reply) != NO_ERROR) {
            return nullptr;
        }
        return reply.readStrongBinder();
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                        int dumpsysPriority) override {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        data.writeStrongBinder(service);
        data.writeInt32(allowIsolated ? 1 : 0);
        data.writeInt32(dumpsysPriority);
        status_t err = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        // Two results are involved: err tells whether the call got through, and only then does the
        // reply hold the manager's own verdict.
        return err == NO_ERROR ? reply.readExceptionCode() : err;
    }

    Vector<String16> listServices(int dumpsysPriority) override {
        Vector<String16> res;
        // The manager hands out one name per index, and the first call that fails or brings no
        // name ends the list. With three services, indexes 0 to 2 give names and index 3 stops the
        // loop. An error midway therefore returns the names gathered so far.
        for (int n = 0;; n++) {
            Parcel data, reply;
            data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
            data.writeInt32(n);
            data.writeInt32(dumpsysPriority);
            if (remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != NO_ERROR) break;
            String16 name;
            if (reply.readString16(&name) != OK) break;
            res.add(name);
        }
        return res;
    }
};

// Defines the descriptor and the asInterface that interface_cast uses below. It creates a
// BpServiceManager, so it has to come after that class.
IMPLEMENT_META_INTERFACE(ServiceManager, "android.os.IServiceManager")

sp<IServiceManager> defaultServiceManager() {
    static std::mutex lock;
    static sp<IServiceManager> cached;
    std::lock_guard<std::mutex> l(lock);
    if (cached != nullptr && IInterface::asBinder(cached)->isBinderAlive()) return cached;
    cached.clear();

    if (hostbinder::KernelTransport::chosen()) {
        // The driver's context manager is the device's: wait for it, as the platform does.
        bool told = false;
        while (!hostbinder::KernelTransport::get().contextManagerAnswers()) {
            if (!told) ALOGI("Waiting for the binder driver's context manager...");
            told = true;
            usleep(100 * 1000);
        }
        cached = interface_cast<IServiceManager>(ProcessState::self()->getContextObject(nullptr));
        return cached;
    }

    hostbinder::ProcessTransport& transport = hostbinder::ProcessTransport::get();
    bool logged = false;
    for (;;) {
        sp<IBinder> context = ProcessState::self()->getContextObject(nullptr);
        // Without an instance there is nothing to wait for: hand out the dead proxy,
        // whose calls answer DEAD_OBJECT.
        // Nor when the service manager refused this process: it said so at once.
        if (context != nullptr && (transport.instance().empty() || transport.contextRefused() ||
                                   context->pingBinder() == OK)) {
            cached = interface_cast<IServiceManager>(context);
            return cached;
        }
        // Like the platform, wait for the service manager to come up.
        if (!logged) {
            ALOGI("Waiting for the service manager of %s...", transport.instance().c_str());
            logged = true;
        }
        transport.resetContextProxy();
        usleep(100 * 1000);
    }
}

}  // namespace android
