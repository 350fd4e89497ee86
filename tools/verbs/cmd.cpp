// cmd: the platform's tool for a service's shell commands (the shell-command
// transaction): `cmd -l` lists the services, `cmd SERVICE [ARGS...]` hands ARGS and this
// process's stdin, stdout and stderr to the service and exits with the status that its
// result receiver hears.
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Command.h"
#include "ServiceCall.h"
#include "ServiceOutput.h"

using namespace android;

namespace qvhwctl {
namespace {

// The platform tool's exit code when there is nothing to call.
constexpr int kNoServiceExit = 20;
// The interface of the receiver a service reports its command's status to.
const char kResultReceiver[] = "com.android.internal.os.IResultReceiver";

// Hears the command's status once (the receiver's one-way send), or the service's death,
// whichever comes first: a service that neither answers nor dies holds the tool, as it
// holds the platform's; one that dies ends the wait.
class Outcome : public BBinder, public IBinder::DeathRecipient {
  public:
    // The status, or DEAD_OBJECT when the service died first.
    status_t wait() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [this] { return mHeard; });
        return mResult;
    }

    void binderDied(const wp<IBinder>&) override { hear(DEAD_OBJECT); }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        if (!data.enforceInterface(String16(kResultReceiver))) return PERMISSION_DENIED;
        int32_t result = UNKNOWN_ERROR;
        if (data.readInt32(&result) != OK) return BAD_VALUE;
        hear(result);
        return OK;
    }

  private:
    void hear(status_t result) {
        std::lock_guard<std::mutex> lock(mLock);
        if (mHeard) return;
        mHeard = true;
        mResult = result;
        mChanged.notify_all();
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHeard = false;
    status_t mResult = OK;
};

std::string utf8(const String16& s) {
    return std::string(String8(s).string());
}

int cmdMain(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "-l") == 0) {
        sp<IServiceManager> sm = serviceManager(false, false);
        if (sm == nullptr) return kNoServiceExit;
        std::vector<std::string> names;
        const Vector<String16> services = sm->listServices();
        for (size_t i = 0; i < services.size(); ++i) names.push_back(utf8(services[i]));
        std::sort(names.begin(), names.end());
        printf("Currently running services:\n");
        for (const std::string& name : names) printf("  %s\n", name.c_str());
        return 0;
    }
    if (argc < 2) {
        fprintf(stderr, "cmd: No service specified; use -l to list all services\n");
        return kNoServiceExit;
    }
    sp<IServiceManager> sm = serviceManager();
    if (sm == nullptr) return kNoServiceExit;
    const char* name = argv[1];
    sp<IBinder> service = sm->checkService(String16(name));
    if (service == nullptr) {
        fprintf(stderr, "cmd: Can't find service: %s\n", name);
        return kNoServiceExit;
    }
    // The receiver is called back into this process.
    ProcessState::self()->startThreadPool();
    sp<Outcome> outcome = new Outcome();
    service->linkToDeath(outcome);
    Parcel data, reply;
    for (int fd : {0, 1, 2}) data.writeFileDescriptor(fd);
    data.writeInt32(argc - 2);
    for (int i = 2; i < argc; ++i) data.writeString16(String16(argv[i]));
    data.writeStrongBinder(nullptr);  // no shell callback: the service opens no files here
    data.writeStrongBinder(outcome);
    const status_t sent = service->transact(IBinder::SHELL_COMMAND_TRANSACTION, data, &reply);
    if (sent != OK) {
        fflush(stdout);
        fprintf(stderr, "cmd: Failure calling service %s: %s\n", name, statusName(sent).c_str());
        service->unlinkToDeath(outcome);
        return 1;
    }
    const status_t result = outcome->wait();
    service->unlinkToDeath(outcome);
    fflush(stdout);
    if (result == DEAD_OBJECT) {
        fprintf(stderr, "cmd: service %s died before it answered: %s\n", name,
                statusName(result).c_str());
    } else if (result == INVALID_OPERATION) {
        fprintf(stderr, "cmd: service %s has no shell commands: %s\n", name,
                statusName(result).c_str());
    }
    // As the platform's tool: the status the service reported is the exit status.
    return result;
}

}  // namespace

QVHWCTL_COMMAND({"cmd", "cmd -l\ncmd SERVICE [ARGS...]",
                 "As the platform's cmd: -l lists the services; otherwise SERVICE runs the\n"
                 "shell command ARGS with this process's standard input, output and error,\n"
                 "and the status it reports is the exit status (its low byte: a service\n"
                 "without shell commands reports -38, INVALID_OPERATION, exit 218). Exit 20\n"
                 "when no service is named or found, 1 when the call itself failed.\n",
                 cmdMain});

}  // namespace qvhwctl
