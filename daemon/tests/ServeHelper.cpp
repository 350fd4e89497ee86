// A daemon for the start-up tests: the real start-up sequence over test modules, with the
// shell module between a registration that the service manager refuses and a later one.
// Each test module prints one line, so the test sees the order and the refusal.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include <cstdio>
#include <string>

#include "daemon/Startup.h"
#include "shell/ShellService.h"

namespace {

int addAndReport(const char* label, const std::string& name) {
    const android::status_t err = android::defaultServiceManager()->addService(
            android::String16(name.c_str()), new android::BBinder(), false, 8);
    printf("%s %d\n", label, err);
    fflush(stdout);
    return err;
}

// Names longer than 127 characters are refused by the service manager.
int refusedModule() {
    return addAndReport("refused", std::string(128, 'x'));
}

int laterModule() {
    return addAndReport("later", "qvhw.test.later");
}

constexpr qvhwd::ModuleStart kModules[] = {refusedModule, shell_module, laterModule};

}  // namespace

int main() {
    return qvhwd::serve(kModules, sizeof kModules / sizeof kModules[0]);
}
