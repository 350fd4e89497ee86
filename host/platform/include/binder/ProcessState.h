// ProcessState: this process's binder state, its thread pool and its proxies.
#pragma once

#include <binder/IBinder.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <stddef.h>
#include <stdint.h>

namespace android {

class IPCThreadState;

class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();
    static sp<ProcessState> selfOrNull();
    // The driver name is recorded only: this process has one binder endpoint.
    static sp<ProcessState> initWithDriver(const char* driver);

    void setContextObject(const sp<IBinder>& object);
    sp<IBinder> getContextObject(const sp<IBinder>& caller);

    // Starts the first pool thread; the pool grows on demand up to the maximum.
    void startThreadPool();

    typedef bool (*context_check_func)(const String16& name, const sp<IBinder>& caller,
                                       void* userData);
    // Serves the context object set with setContextObject as this instance's service
    // manager (handle 0 of every other process).
    bool becomeContextManager(context_check_func checkFunc, void* userData);

    sp<IBinder> getStrongProxyForHandle(int32_t handle);

    void spawnPooledThread(bool isMain);
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    void giveThreadPoolName();
    String8 getDriverName();

  private:
    friend class IPCThreadState;
    ProcessState(const char* driver);
    ~ProcessState() override;

    String8 mDriverName;
};

}  // namespace android
