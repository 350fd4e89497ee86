// dumpsys, cmd and the board's own commands against a real instance: a service manager,
// test services registered by this process (among them services that misbehave as a
// hostile or broken one could), and the tools run as separate processes.
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String8.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"

using namespace android;

namespace {

// Writes "dump of NAME: ARGS" to the dump's descriptor.
class Dumper : public BBinder {
  public:
    explicit Dumper(const char* name) : mName(name) {}
    status_t dump(int fd, const Vector<String16>& args) override {
        std::string text = "dump of " + mName + ":";
        for (size_t i = 0; i < args.size(); ++i)
            text += " " + std::string(String8(args[i]).c_str());
        text += "\n";
        return write(fd, text.data(), text.size()) == ssize_t(text.size()) ? OK : UNKNOWN_ERROR;
    }

  private:
    const std::string mName;
};

// A dump larger than a pipe holds: the tool must read it as it is written.
constexpr size_t kBigDump = 1 << 20;
class BigDumper : public BBinder {
  public:
    status_t dump(int fd, const Vector<String16>&) override {
        const std::string chunk(4096, 'x');
        for (size_t done = 0; done < kBigDump; done += chunk.size()) {
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                return UNKNOWN_ERROR;
        }
        return OK;
    }
};

// A dump that does not end until the test lets it.
class StuckDumper : public BBinder {
  public:
    status_t dump(int fd, const Vector<String16>&) override {
        (void)!write(fd, "started\n", 8);
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [this] { return mReleased; });
        return OK;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mReleased = false;
};

// Runs shell commands: "ran ARGS" on the caller's stdout, "warned" on its stderr, and
// reports status 3 to the caller's result receiver.
class Commands : public BBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != SHELL_COMMAND_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        data.readFileDescriptor();
        const int out = data.readFileDescriptor();
        const int err = data.readFileDescriptor();
        const int32_t argc = data.readInt32();
        std::string text = "ran";
        for (int32_t i = 0; i < argc; ++i)
            text += " " + std::string(String8(data.readString16()).c_str());
        text += "\n";
        (void)!write(out, text.data(), text.size());
        (void)!write(err, "warned\n", 7);
        data.readStrongBinder();
        sp<IBinder> receiver = data.readStrongBinder();
        if (receiver == nullptr) return BAD_VALUE;
        Parcel result;
        result.writeInterfaceToken(String16("com.android.internal.os.IResultReceiver"));
        result.writeInt32(3);
        return receiver->transact(FIRST_CALL_TRANSACTION, result, nullptr, FLAG_ONEWAY);
    }
};

using qvhwtest::ToolRun;

class PlatformTools : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvhw-tools-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("QVHW_DEVICE", sDir.c_str(), 1);
        sServiceManager = hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, sDir);
        ASSERT_GT(sServiceManager, 0) << "servicemanager did not come up";
        sStuck = new StuckDumper;
        sp<IServiceManager> sm = defaultServiceManager();
        // "a.stuck" comes first in name order: the services after it are still dumped.
        ASSERT_EQ(sm->addService(String16("a.stuck"), sStuck), OK);
        ASSERT_EQ(sm->addService(String16("big"), new BigDumper), OK);
        ASSERT_EQ(sm->addService(String16("commands"), new Commands), OK);
        ASSERT_EQ(sm->addService(String16("dumper"), new Dumper("dumper")), OK);
        ProcessState::self()->startThreadPool();
    }
    static void TearDownTestSuite() {
        if (sStuck != nullptr) sStuck->release();
        sStuck.clear();
        if (sServiceManager > 0) hostbinder::stopServiceManager(sServiceManager);
        std::string cmd = "rm -rf '" + sDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs PROGRAM ARGS (QVHW_DEVICE removed when inheritDevice is false).
    static ToolRun tool(const std::string& program, const std::vector<std::string>& args,
                        bool inheritDevice = true) {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        return qvhwtest::runTool(all, sDir, inheritDevice);
    }
    static ToolRun board(const std::string& command, const std::vector<std::string>& args,
                         bool inheritDevice = true) {
        return tool(std::string(QVHW_BOARD_BIN) + "/" + command, args, inheritDevice);
    }

    static inline std::string sDir;
    static inline pid_t sServiceManager = -1;
    static inline sp<StuckDumper> sStuck;
};

const char kListed[] = "Currently running services:\n  a.stuck\n  big\n  commands\n  dumper\n";

TEST_F(PlatformTools, DumpsysListsAndDumpsOneServiceWithItsArguments) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    };
    const std::vector<Case> cases = {
            {{"-l"}, 0, kListed, ""},
            {{"dumper", "-a", "two words"}, 0, "dump of dumper: -a two words\n", ""},
            {{"no.such"}, 0, "", "Can't find service: no.such\n"},
            {{"-x"}, 2, "", "qvhwctl: dumpsys: unknown option '-x'\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = tool(QVHWCTL_BIN, [&] {
            std::vector<std::string> a = {"dumpsys"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.front() << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.args.front();
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.args.front();
    }
    // A dump larger than a pipe comes through whole.
    const ToolRun big = board("dumpsys", {"big"});
    EXPECT_EQ(big.exitCode, 0) << big.err;
    EXPECT_EQ(big.out, std::string(kBigDump, 'x'));
}

// A service whose dump never ends is named when its time is up and left behind; the
// services after it are dumped and the tool ends.
TEST_F(PlatformTools, DumpsysLeavesAStuckServiceBehindAndGoesOn) {
    const ToolRun run = board("dumpsys", {"-T", "300", "--skip", "big"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const size_t stuck = run.out.find(
            "DUMP OF SERVICE a.stuck:\nstarted\n*** SERVICE 'a.stuck' DUMP TIMEOUT (300ms) "
            "EXPIRED ***\n");
    EXPECT_NE(stuck, std::string::npos) << run.out;
    const size_t dumper = run.out.find("DUMP OF SERVICE dumper:\ndump of dumper:\n--------- ");
    EXPECT_NE(dumper, std::string::npos) << run.out;
    EXPECT_LT(stuck, dumper);
    EXPECT_NE(run.out.find("was the duration of dumpsys dumper, ending at: "), std::string::npos);
    EXPECT_EQ(run.out.find("big"), std::string::npos) << run.out;
}

TEST_F(PlatformTools, CmdHandsItsDescriptorsOverAndExitsWithTheReportedStatus) {
    const ToolRun ran = board("cmd", {"commands", "x", "y z"});
    EXPECT_EQ(ran.exitCode, 3) << ran.err;
    EXPECT_EQ(ran.out, "ran x y z\n");
    EXPECT_EQ(ran.err, "warned\n");
    // A service without shell commands: BBinder's answer, -38.
    const ToolRun none = board("cmd", {"dumper"});
    EXPECT_EQ(none.exitCode, 218);
    EXPECT_EQ(none.err, "cmd: service dumper has no shell commands: -38 (INVALID_OPERATION)\n");
    EXPECT_EQ(board("cmd", {"-l"}).out, kListed);
}

// The board's commands run qvhwctl's verbs under their own names.
TEST_F(PlatformTools, BoardCommandsSpeakAsThePlatformsTools) {
    EXPECT_EQ(board("service", {"list"}).out, tool(QVHWCTL_BIN, {"list"}).out);
    struct Case {
        std::string command;
        std::vector<std::string> args;
        int exitCode;
        std::string errStart;
    };
    const std::vector<Case> cases = {
            {"service", {}, 10, "usage: service list\n"},
            {"service", {"bogus"}, 10, "service: Unknown command bogus\nusage: service list\n"},
            {"service",
             {"call"},
             10,
             "service: No service specified for call\nUsage: service list"},
            {"getprop",
             {"-x"},
             2,
             "getprop: unknown option '-x'\nusage: getprop [NAME [DEFAULT]]\n"},
            {"setprop",
             {"only.name"},
             2,
             "setprop: takes NAME and VALUE\nusage: setprop NAME VALUE\n"},
            {"dumpsys", {"-x"}, 2, "dumpsys: unknown option '-x'\nusage: dumpsys [-t"},
            {"cmd", {}, 20, "cmd: No service specified; use -l to list all services\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = board(c.command, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.command << ": " << run.err;
        EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart) << c.command;
        EXPECT_EQ(run.err.find("qvhwctl"), std::string::npos) << run.err;
    }
    // Help is asked for, not an error.
    const ToolRun help = board("getprop", {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: getprop [NAME [DEFAULT]]\n", 0), 0u) << help.out;
    // Outside a board there is nothing to reach: said at once.
    for (const char* command : {"service", "getprop", "logcat", "dumpsys", "cmd"}) {
        const ToolRun run = board(command, {"-l"}, false);
        EXPECT_EQ(run.exitCode, 1) << command;
        EXPECT_EQ(
                run.err.rfind(std::string(command) + ": no board here: QVHW_DEVICE names none", 0),
                0u)
                << run.err;
    }
}

}  // namespace
