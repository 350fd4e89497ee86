// A client process for the shell service tests: sends code 1 with argv[1] as the command
// line and prints what came back, one value a line:
//   "status=N" (the transaction's status), then for a reply "exception=N", then for a
//   success "result=N", "count=N" and each string's UTF-8 bytes in hex as "output=HEX".
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    android::sp<android::ProcessState> process = android::ProcessState::self();
    const android::String16 name("com.qv.shell.IShellService");
    android::sp<android::IBinder> shell = android::defaultServiceManager()->checkService(name);
    if (shell == nullptr) {
        printf("no service\n");
        return 3;
    }
    android::Parcel data;
    android::Parcel reply;
    data.writeInterfaceToken(name);
    data.writeString16(android::String16(argv[1]));
    const android::status_t status = shell->transact(1, data, &reply);
    printf("status=%d\n", status);
    if (status != android::OK) return 0;
    int32_t exception = 0;
    reply.readInt32(&exception);
    printf("exception=%d\n", exception);
    if (exception != 0) return 0;
    int32_t result = 0;
    reply.readInt32(&result);
    std::vector<android::String16> output;
    const android::status_t read = reply.readString16Vector(&output);
    printf("result=%d\ncount=%d\n", result, read == android::OK ? int(output.size()) : -1);
    for (const auto& s : output) {
        const android::String8 utf8(s);
        printf("output=");
        for (size_t i = 0; i < utf8.size(); ++i) {
            printf("%02x", static_cast<unsigned char>(utf8.string()[i]));
        }
        printf("\n");
    }
    printf("left=%zu\n", reply.dataAvail());
    return 0;
}
