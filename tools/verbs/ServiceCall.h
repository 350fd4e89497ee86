// What qvhwctl's verbs for the daemon's services share: reaching the instance's service
// manager, finding a service, and a client of it whose failed calls are named on stderr.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <utils/Vector.h>

#include <string>

#include "Command.h"
#include "ServiceOutput.h"

namespace qvhwctl {

// How long a verb waits for a service that is not registered (the platform client's
// getService: five tries a second apart).
constexpr int kServiceWaitMs = 5000;

// The instance's service manager once the board has finished booting (waitForBoard():
// at once where no board runs, at most --timeout for a booting one); empty when it does
// not. With `quiet` false the failure is named on stderr (else boardFailure() holds it).
// With `services` false, one that answers is enough though the daemon's services are
// still held (for what asks the service manager alone).
android::sp<android::IServiceManager> serviceManager(bool quiet = false, bool services = true);
// Why the last serviceManager() answered empty.
const std::string& boardFailure();

// The service registered as `name`, waited for at most kServiceWaitMs ("qvhwctl:
// waiting for service NAME..." on stderr meanwhile); empty after a message.
android::sp<android::IBinder> findService(const android::String16& name);

// The binder under a generated proxy: forwards everything to the service and keeps what
// the last transaction brought back, which the proxy's Status alone cannot tell: a
// transport failure, an unreadable header and a short reply all come back from it as
// EX_TRANSACTION_FAILED. The reply's position is restored after the header is read, so
// the proxy reads the reply as it came.
class ServiceLink : public android::IBinder {
  public:
    explicit ServiceLink(const android::sp<android::IBinder>& service) : mService(service) {}

    const android::sp<android::IBinder>& service() const { return mService; }
    // The last transaction's Exchange, forgotten as it is taken.
    Exchange takeExchange();

    const android::String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    android::status_t pingBinder() override;
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override;
    android::status_t transact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags = 0) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient,
                                  void* cookie = nullptr, uint32_t flags = 0) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                    void* cookie = nullptr, uint32_t flags = 0,
                                    android::wp<DeathRecipient>* outRecipient = nullptr) override;

  private:
    const android::sp<android::IBinder> mService;
    Exchange mLast;
};

// A verb's client of one daemon service: the proxy that Debian's aidl generates for
// interface I from aidl/, over a ServiceLink. One call at a time, from one thread.
//
//   Client<IShellService> shell(IShellService::descriptor, "shell");
//   if (!shell) return kExitFailed;
//   if (!shell.check(shell->executeCommand(line, &output, &result))) return kExitFailed;
template <typename I>
class Client {
  public:
    // Finds the service (findService()); false after its message when there is none.
    Client(const android::String16& name, const char* who) : mWho(who) {
        android::sp<android::IBinder> service = findService(name);
        if (service == nullptr) return;
        mLink = new ServiceLink(service);
        mProxy = android::interface_cast<I>(mLink);
    }

    explicit operator bool() const { return mProxy != nullptr; }
    I* operator->() const { return mProxy.get(); }
    I& operator*() const { return *mProxy; }
    // The service itself (for a death notice).
    android::sp<android::IBinder> service() const { return mLink->service(); }

    // True when `status`, what one call of the proxy answered, is OK; otherwise false
    // after "qvhwctl: WHO: " and describeFailure() on stderr.
    bool check(const android::binder::Status& status) const;

  private:
    const char* mWho;
    android::sp<ServiceLink> mLink;
    android::sp<I> mProxy;
};

template <typename I>
bool Client<I>::check(const android::binder::Status& status) const {
    const Exchange last = mLink->takeExchange();
    if (status.isOk()) return true;
    error(std::string(mWho) + ": " + describeFailure(last, status));
    return false;
}

}  // namespace qvhwctl
