// A client process for the callback tests: registers one plain binder object under the
// name given as argv[1] and prints every transaction it receives, one line each:
// "code=C flags=F data=HEX".
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <cstdio>

namespace {

class Recorder : public android::BBinder {
  protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        printf("code=%u flags=%u data=", code, flags);
        for (size_t i = 0; i < data.dataSize(); ++i) printf("%02x", data.data()[i]);
        printf("\n");
        fflush(stdout);
        return android::OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    android::sp<android::ProcessState> process = android::ProcessState::self();
    const android::status_t added = android::defaultServiceManager()->addService(
            android::String16(argv[1]), new Recorder());
    printf("ready %d\n", added);
    fflush(stdout);
    process->startThreadPool();
    android::IPCThreadState::self()->joinThreadPool(true);
    return 0;
}
