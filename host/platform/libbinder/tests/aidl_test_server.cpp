// The service side of the interface compiler test: a BnTestService in its own process.
//   aidl_test_server NAME
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <qvhw/test/BnTestService.h>
#include <qvhw/test/ITestCallback.h>

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <vector>

using namespace android;
using android::binder::Status;
using qvhw::test::ITestCallback;

namespace {

// Answers the calls of the test interface. Each method hands its result back through out and
// reports success or failure in the returned Status. Calls can run on several pool threads at
// once, so the callback list, the one state kept between calls, is touched only under mLock.
class TestService : public qvhw::test::BnTestService {
  public:
    Status addInts(int32_t a, int32_t b, int32_t* out) override {
        *out = a + b;
        return Status::ok();
    }
    Status addLongs(int64_t a, int64_t b, int64_t* out) override {
        *out = a + b;
        return Status::ok();
    }
    Status negate(bool b, bool* out) override {
        *out = !b;
        return Status::ok();
    }
    Status greet(const String16& name, String16* out) override {
        // An empty name is refused before out is written, so the caller gets an exception and no
        // greeting.
        if (name.size() == 0) {
            return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "empty name");
        }
        *out = String16("hello ");
        out->append(name);
        return Status::ok();
    }
    Status reverseList(const std::vector<String16>& items, std::vector<String16>* out) override {
        *out = std::vector<String16>(items.rbegin(), items.rend());
        return Status::ok();
    }
    Status doubleAll(const std::vector<int32_t>& values, std::vector<int32_t>* out) override {
        // Appending needs an empty start, or values already in out would come first; {1, 2} gives
        // {2, 4}.
        out->clear();
        for (int32_t v : values) out->push_back(v * 2);
        return Status::ok();
    }
    Status registerCallback(const sp<ITestCallback>& cb) override {
        std::lock_guard<std::mutex> l(mLock);
        // Duplicates are kept, so a callback registered twice is fired twice. The strong reference
        // holds it until the process ends.
        mCallbacks.push_back(cb);
        return Status::ok();
    }
    Status isRegistered(const sp<ITestCallback>& cb, bool* out) override {
        std::lock_guard<std::mutex> l(mLock);
        // Compares the binders underneath, since two interface objects can wrap the same binder.
        const sp<IBinder> b = IInterface::asBinder(cb);
        *out = std::any_of(mCallbacks.begin(), mCallbacks.end(), [&](const sp<ITestCallback>& c) {
            return IInterface::asBinder(c) == b;
        });
        return Status::ok();
    }
    Status fireCallbacks(int32_t code, const String16& what) override {
        std::vector<sp<ITestCallback>> callbacks;
        {
            // Only the copy is made under the lock. A callback that calls back into
            // registerCallback or isRegistered would otherwise wait on a mutex held until it
            // returns.
            std::lock_guard<std::mutex> l(mLock);
            callbacks = mCallbacks;
        }
        // Each Status is dropped, so one failing callback does not keep the rest from being
        // called.
        for (const sp<ITestCallback>& cb : callbacks) cb->onEvent(code, what);
        return Status::ok();
    }
    Status callerUid(int32_t* out) override {
        *out = int32_t(IPCThreadState::self()->getCallingUid());
        return Status::ok();
    }

  private:
    std::mutex mLock;
    std::vector<sp<ITestCallback>> mCallbacks;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    sp<ProcessState> ps = ProcessState::self();
    // A failed registration ends the process with 1 before the pool starts.
    if (defaultServiceManager()->addService(String16(argv[1]), new TestService()) != OK) return 1;
    ps->startThreadPool();
    // The main thread serves calls too, which keeps the process alive.
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
