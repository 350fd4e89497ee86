// Start-up: the module sequence and the pool, with a refused registration (qvhwd itself
// on simulated boards: tests/e2e/shell_test.cpp).
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "binder/tests/TestInstance.h"

namespace {

using android::String16;

// One instance per process; each test starts its daemon in it and kills it at the end.
class Startup : public testing::Test {
  protected:
    static void SetUpTestSuite() { sInstance = &qvhwtest::sharedInstance(); }
    void SetUp() override { ASSERT_TRUE(sInstance->up()); }

    // Polls the service manager for `name` (the daemon registers while the test runs).
    static android::sp<android::IBinder> waitFor(const String16& name) {
        android::sp<android::IBinder> b;
        qvhwtest::waitUntil([&] {
            b = android::defaultServiceManager()->checkService(name);
            return b != nullptr;
        });
        return b;
    }

    static std::vector<std::string> list() {
        std::vector<std::string> names;
        for (const String16& n : android::defaultServiceManager()->listServices()) {
            names.push_back(android::String8(n).string());
        }
        return names;
    }

    static qvhwtest::TestInstance* sInstance;
};
qvhwtest::TestInstance* Startup::sInstance = nullptr;

TEST_F(Startup, RefusedRegistrationStopsNeitherLaterModulesNorPool) {
    qvhwtest::Peer daemon({QVHW_SERVE_HELPER});
    const std::string refused = daemon.readLine();
    EXPECT_EQ(0u, refused.find("refused ")) << refused;
    EXPECT_NE("refused 0", refused);  // the service manager did refuse it
    EXPECT_EQ("later 0", daemon.readLine());

    // Served, so the pool runs: a ping needs a pool thread on the daemon's side.
    android::sp<android::IBinder> shell = waitFor(String16("com.qv.shell.IShellService"));
    android::sp<android::IBinder> later = waitFor(String16("qvhw.test.later"));
    ASSERT_NE(nullptr, shell);
    ASSERT_NE(nullptr, later);
    EXPECT_EQ(android::OK, shell->pingBinder());
    EXPECT_EQ(android::OK, later->pingBinder());
    const std::vector<std::string> names = list();
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), std::string(128, 'x')));
}

}  // namespace
