// The shell service: runs one command line for a root or system caller (shell_module).
#pragma once

#include <pthread.h>
#include <utils/String16.h>

#include <cstdint>
#include <vector>

#include "binder/IShellService.h"

namespace com {
namespace qv {
namespace shell {

class ShellService : public BnShellService {
  public:
    // Logs its start and registers a new service under IShellService::descriptor.
    static void instantiate();

    ShellService();

    // Runs `command` through the system shell under mLock and appends one string to
    // `output`: the command's standard output up to its first zero byte and at most 1023
    // bytes. `result` is the exit status as the shell reports it in $? (see the .cpp).
    // Callers other than root (0) and system (1000) fail with status code -1 (the reply
    // carries nothing) and nothing is run.
    android::binder::Status executeCommand(const android::String16& command,
                                           std::vector<android::String16>* output,
                                           int32_t* result) override;

  protected:
    ~ShellService() override;

  private:
    // Held for a whole served call, the wait for the command included: one command at a
    // time. A caller is judged before it is taken, so a refused one never waits.
    pthread_mutex_t mLock;
};

}  // namespace shell
}  // namespace qv
}  // namespace com

// The daemon's third module: ShellService::instantiate(); returns 0.
int shell_module();
