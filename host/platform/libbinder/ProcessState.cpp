// ProcessState and IPCThreadState: the process's binder state and each thread's
// calling identity, over the host transport.
#include <binder/HostTesting.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include "KernelTransport.h"
#include "Transport.h"

#include <unistd.h>

#include <memory>
#include <mutex>

namespace android {

using hostbinder::KernelTransport;
using hostbinder::ProcessTransport;

namespace {

// Guards gProcess for both creation and reading, so threads racing on first use get the same
// object.
std::mutex gProcessLock;
sp<ProcessState> gProcess;

}  // namespace

sp<ProcessState> ProcessState::self() {
    return initWithDriver("/dev/binder");
}

// Does not create the object: the answer is null until self() or initWithDriver() has run.
sp<ProcessState> ProcessState::selfOrNull() {
    std::lock_guard<std::mutex> l(gProcessLock);
    return gProcess;
}

// The driver name counts only on the first call. Later calls return the existing object, even when
// they pass another name.
sp<ProcessState> ProcessState::initWithDriver(const char* driver) {
    std::lock_guard<std::mutex> l(gProcessLock);
    if (gProcess == nullptr) gProcess = new ProcessState(driver);
    return gProcess;
}

ProcessState::ProcessState(const char* driver) : mDriverName(driver) {
    if (KernelTransport::chosen()) {
        KernelTransport::get();
    } else {
        ProcessTransport::get();
    }
}

ProcessState::~ProcessState() {}

void ProcessState::setContextObject(const sp<IBinder>& object) {
    if (KernelTransport::chosen()) return KernelTransport::get().setContextObject(object);
    ProcessTransport::get().setContextObject(object);
}

sp<IBinder> ProcessState::getContextObject(const sp<IBinder>&) {
    // The context object is the one at handle 0; the argument is ignored.
    return getStrongProxyForHandle(0);
}

void ProcessState::startThreadPool() {
    if (KernelTransport::chosen()) return KernelTransport::get().startThreadPool();
    ProcessTransport::get().startThreadPool();
}

bool ProcessState::becomeContextManager(context_check_func, void*) {
    if (KernelTransport::chosen()) return KernelTransport::get().becomeContextManager();
    return ProcessTransport::get().becomeContextManager();
}

sp<IBinder> ProcessState::getStrongProxyForHandle(int32_t handle) {
    if (KernelTransport::chosen()) return KernelTransport::get().proxyForHandle(handle);
    return ProcessTransport::get().proxyForHandle(handle);
}

void ProcessState::spawnPooledThread(bool) {
    startThreadPool();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    if (KernelTransport::chosen()) {
        KernelTransport::get().setMaxThreads(maxThreads);
    } else {
        ProcessTransport::get().setMaxThreads(maxThreads);
    }
    return NO_ERROR;
}

void ProcessState::giveThreadPoolName() {}

String8 ProcessState::getDriverName() {
    return mDriverName;
}

// ---- IPCThreadState ----

// Owns this thread's IPCThreadState until the thread ends.
struct HostThreadStateHolder {
    // Stays null until the thread first calls self(), and deleting null does nothing for threads
    // that never do.
    IPCThreadState* state = nullptr;
    ~HostThreadStateHolder() { delete state; }
};

namespace {

thread_local HostThreadStateHolder tThreadState;

}  // namespace

// Needs no lock, since each thread sees its own holder. The pointer dies with its thread, so do
// not keep it for use elsewhere.
IPCThreadState* IPCThreadState::self() {
    if (tThreadState.state == nullptr) tThreadState.state = new IPCThreadState();
    return tThreadState.state;
}

IPCThreadState* IPCThreadState::selfOrNull() {
    return tThreadState.state;
}

// Until a caller's identity is set, the thread reports the process's own pid and uid.
IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()) {}

IPCThreadState::~IPCThreadState() {}

sp<ProcessState> IPCThreadState::process() {
    return ProcessState::self();
}

status_t IPCThreadState::clearLastError() {
    return NO_ERROR;
}

pid_t IPCThreadState::getCallingPid() const {
    return mCallingPid;
}
uid_t IPCThreadState::getCallingUid() const {
    return mCallingUid;
}

void IPCThreadState::setStrictModePolicy(int32_t policy) {
    mStrictModePolicy = policy;
}
int32_t IPCThreadState::getStrictModePolicy() const {
    return mStrictModePolicy;
}

void IPCThreadState::setLastTransactionBinderFlags(int32_t flags) {
    mLastTransactionBinderFlags = flags;
}
int32_t IPCThreadState::getLastTransactionBinderFlags() const {
    return mLastTransactionBinderFlags;
}

int64_t IPCThreadState::clearCallingIdentity() {
    // Packs the uid into the upper 32 bits and the pid into the lower: uid 1000 and pid 42 give
    // 0x3e80000002a. The uint32_t cast keeps a negative pid from spreading ones over the uid.
    const int64_t token = (int64_t(mCallingUid) << 32) | uint32_t(mCallingPid);
    mCallingPid = getpid();
    mCallingUid = getuid();
    return token;
}

// Undoes the packing of clearCallingIdentity. Call it on the thread that produced the token,
// because the identity is kept per thread.
void IPCThreadState::restoreCallingIdentity(int64_t token) {
    mCallingUid = uid_t(uint64_t(token) >> 32);
    mCallingPid = pid_t(uint32_t(token));
}

void IPCThreadState::flushCommands() {}

void IPCThreadState::joinThreadPool(bool) {
    ProcessState::self();
    if (KernelTransport::chosen()) return KernelTransport::get().joinThreadPool();
    ProcessTransport::get().joinThreadPool();
}

void IPCThreadState::stopProcess(bool) {}

void IPCThreadState::shutdown() {
    if (KernelTransport::chosen()) return;
    ProcessTransport::get().shutdown();
}

namespace hostbinder {

// Saves the thread's identity and replaces it until the destructor runs. Scopes can nest if they
// end in reverse order, each on the thread that opened it.
ScopedCallingIdentity::ScopedCallingIdentity(uid_t uid, pid_t pid) {
    IPCThreadState* self = IPCThreadState::self();
    mSavedPid = self->mCallingPid;
    mSavedUid = self->mCallingUid;
    self->mCallingPid = pid;
    self->mCallingUid = uid;
}

ScopedCallingIdentity::~ScopedCallingIdentity() {
    IPCThreadState* self = IPCThreadState::self();
    // Writes back the saved values whatever happened in between, so an unrestored
    // clearCallingIdentity does not outlast the scope.
    self->mCallingPid = mSavedPid;
    self->mCallingUid = mSavedUid;
}

}  // namespace hostbinder
}  // namespace android
