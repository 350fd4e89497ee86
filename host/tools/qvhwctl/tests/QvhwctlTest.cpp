// qvhwctl against a real instance: a service manager, test services registered by this
// process, and the tool run as a separate process exactly as a user runs it.
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "WaitUntil.h"

using namespace android;

namespace {

// Runs the qvhwctl binary against a private instance and compares exit code, stdout and stderr.
// The suite set-up starts a service manager in a temporary directory, registers two services from
// this process and starts the binder threads that answer the tool's calls. tool() forks and
// executes the binary, and expectRun() checks the outcome against a Case. The directory, its
// properties, its log and the echo service are shared by the tests, so state left by one is there
// for the next. This descriptor is both the token that EchoService demands and the text `list`
// shows in brackets.
const char kDescriptor[] = "qvhw.test.IEcho";

// 1: echoes the arguments after the interface token; 2: fails with PERMISSION_DENIED;
// 3: answers whether it was sent a null binder; anything else: BBinder's answer.
class EchoService : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }
    // Atomic because binder threads raise it while the test thread reads it.
    std::atomic<int> calls{0};

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Codes outside the user range are binder's own, such as the descriptor query. They go to
        // the base class and are not counted.
        if (code < IBinder::FIRST_CALL_TRANSACTION || code > IBinder::LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        // Counted before the token check, so a call with a wrong token would show up as well.
        ++calls;
        // Success also leaves the read position just after the token, where case 1 starts copying
        // and case 3 starts reading.
        if (!data.enforceInterface(mDescriptor)) return BAD_TYPE;
        switch (code) {
            case 1:
                // The reply stays empty, which the tool prints as "Result: Parcel(NULL)".
                if (data.dataAvail() == 0) return OK;
                return reply->appendFrom(&data, data.dataPosition(), data.dataAvail());
            case 2:
                return PERMISSION_DENIED;
            case 3: {
                sp<IBinder> binder;
                // The nullable read accepts a null binder, which readStrongBinder would report as
                // an error.
                status_t status = data.readNullableStrongBinder(&binder);
                if (status != OK) return status;
                return reply->writeInt32(binder == nullptr ? 1 : 0);
            }
        }
        // Reached by a user code without a case, such as the 9 in the call test, which the tool
        // shows as -74.
        return UNKNOWN_TRANSACTION;
    }

  private:
    const String16 mDescriptor{kDescriptor};
};

// What one run of the tool left behind; exitCode is -1 when a signal ended it.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Qvhwctl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/qvhwctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        // Set before the first binder use in this process, so that defaultServiceManager() below
        // and the tool's child processes look for the same instance.
        setenv("QVHW_DEVICE", sDir.c_str(), 1);
        sServiceManager = hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, sDir);
        ASSERT_GT(sServiceManager, 0) << "servicemanager did not come up";
        sEcho = new EchoService;
        sp<IServiceManager> sm = defaultServiceManager();
        ASSERT_EQ(sm->addService(String16("echo"), sEcho), OK);
        // A binder whose descriptor is empty: `call` treats it as missing, as the platform.
        ASSERT_EQ(sm->addService(String16("silent"), new BBinder), OK);
        // The test thread is blocked in waitpid while the tool runs, so its calls to the services
        // must be answered by pool threads.
        ProcessState::self()->startThreadPool();
    }
    static void TearDownTestSuite() {
        // sServiceManager starts at -1, so nothing is stopped when the set-up failed before the
        // start.
        if (sServiceManager > 0) hostbinder::stopServiceManager(sServiceManager);
        std::string cmd = "rm -rf '" + sDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs qvhwctl ARGS; with inheritDevice false, QVHW_DEVICE is removed first.
    static ToolRun tool(const std::vector<std::string>& args, bool inheritDevice = true) {
        std::string outPath = sDir + "/tool.out", errPath = sDir + "/tool.err";
        std::vector<std::string> all = {QVHWCTL_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of all, so all must be complete before this loop; a
        // later insertion could move them.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The arguments and paths are ready before the fork, so the child has just the
        // redirection, the environment and execv left.
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (!inheritDevice) unsetenv("QVHW_DEVICE");
            execv(argv[0], argv.data());
            // Reached when execv fails; 127 is what a shell gives for a command it cannot run.
            // _exit keeps the child from running the test program's exit handlers.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The files are read after waitpid, when the output is complete. The next run truncates
        // them, so the result holds copies.
        return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath),
                       slurp(errPath)};
    }

    static std::string sDir;
    static pid_t sServiceManager;
    static sp<EchoService> sEcho;
};

std::string Qvhwctl::sDir;
pid_t Qvhwctl::sServiceManager = -1;
sp<EchoService> Qvhwctl::sEcho;

// One run and its expected outcome; stdout must match whole, stderr by its start.
struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string errStart;  // the start of stderr; "" when nothing is written there
};

// The arguments serve as the label of a failure message and nothing else, so a caller may leave
// them empty.
void expectRun(const ToolRun& run, const Case& c) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(run.exitCode, c.exitCode) << what << run.err;
    EXPECT_EQ(run.out, c.out) << what;
    if (c.errStart.empty()) {
        EXPECT_EQ(run.err, "") << what;
    } else {
        // rfind with position 0 gives 0 only if the text starts with errStart.
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << what << "stderr: " << run.err;
    }
}

// silent is expected first although echo was registered first, and its empty descriptor shows as
// []. Checking an unknown service still exits 0; a missing name exits 10.
TEST_F(Qvhwctl, ListAndCheckPrintAsTheServiceTool) {
    const Case cases[] = {
            {{"list"}, 0, "Found 2 services:\n0\tsilent: []\n1\techo: [qvhw.test.IEcho]\n", ""},
            {{"check", "echo"}, 0, "Service echo: found\n", ""},
            {{"check", "nope"}, 0, "Service nope: not found\n", ""},
            {{"check"}, 10, "", "service: No service specified for check\nUsage: "},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
}

// The rows show the parcel layout in 32-bit words, low word first: i64 -2 is fffffffe ffffffff and
// f 1.5 is 3fc00000. s16 "hi" is the length 2, then 00690068, then a word with the terminator and
// padding; the double 2 follows as 00000000 40000000. A failed transaction exits 1 and still
// prints a result, while a missing service exits 10 with nothing on stdout.
TEST_F(Qvhwctl, CallSendsTheTokenAndArgumentsAndPrintsTheReply) {
    const Case cases[] = {
            {{"call", "echo", "1"}, 0, "Result: Parcel(NULL)\n", ""},
            {{"call", "echo", "1", "i32", "7"}, 0, "Result: Parcel(00000007    '....')\n", ""},
            {{"call", "echo", "1", "i64", "-2", "f", "1.5"},
             0,
             "Result: Parcel(fffffffe ffffffff 3fc00000  '...........?')\n",
             ""},
            {{"call", "echo", "1", "s16", "hi", "d", "2"},
             0,
             "Result: Parcel(\n"
             "  0x00000000: 00000002 00690068 00000000 00000000 '....h.i.........'\n"
             "  0x00000010: 40000000" +
                     std::string(28, ' ') + "'...@            ')\n",
             ""},
            {{"call", "echo", "3", "null"}, 0, "Result: Parcel(00000001    '....')\n", ""},
            {{"call", "echo", "2"},
             1,
             "Result: Parcel(NULL)\n",
             "service: transaction failed: -1 (PERMISSION_DENIED)\n"},
            {{"call", "echo", "9"},
             1,
             "Result: Parcel(NULL)\n",
             "service: transaction failed: -74 (UNKNOWN_TRANSACTION)\n"},
            {{"call", "nope", "1"}, 10, "", "service: Service nope does not exist\n"},
            {{"call", "silent", "1"}, 10, "", "service: Service silent does not exist\n"},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
}

TEST_F(Qvhwctl, UsageErrorsSendNothing) {
    const Case cases[] = {
            {{"call"}, 10, "", "service: No service specified for call\nUsage: "},
            {{"call", "echo"}, 10, "", "service: No code specified for call\nUsage: "},
            {{"call", "echo", "1", "i32"}, 10, "", "service: no integer supplied for 'i32'\n"},
            {{"call", "echo", "1", "i32", "1", "s16"},
             10,
             "",
             "service: no string supplied for 's16'\n"},
            {{"call", "echo", "1", "f"}, 10, "", "service: no number supplied for 'f'\n"},
            {{"call", "echo", "1", "bogus", "1"}, 10, "", "service: unknown option bogus\n"},
    };
    // Several rows name the real echo service and go wrong in a later argument. An unchanged count
    // shows that the tool reads all arguments before it sends.
    int before = sEcho->calls;
    for (const Case& c : cases) expectRun(tool(c.args), c);
    EXPECT_EQ(sEcho->calls, before);
}

TEST_F(Qvhwctl, DeviceOptionChoosesTheInstance) {
    // false takes QVHW_DEVICE out of the child's environment, so the option alone can lead it to
    // the instance.
    expectRun(tool({"--device", sDir, "check", "echo"}, false),
              {{}, 0, "Service echo: found\n", ""});
    char empty[] = "/tmp/qvhwctl-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    // No service manager runs in the new directory, which `list` reports with exit code 20.
    expectRun(tool({"--device", empty, "list"}, false),
              {{}, 20, "", "service: Unable to get default service manager!\n"});
    rmdir(empty);
}

TEST_F(Qvhwctl, PropertiesAreSharedWithTheInstance) {
    // One property is set through the library and read by the tool, the next the other way round,
    // which shows that both use one store.
    ASSERT_EQ(property_set("vendor.from.test", "a b"), 0);
    expectRun(tool({"setprop", "vendor.from.tool", "42"}), {{}, 0, "", ""});
    char buf[PROPERTY_VALUE_MAX];
    property_get("vendor.from.tool", buf, "");
    EXPECT_STREQ(buf, "42");
    // The order of rows matters: the full listing expects two properties, so it stands before
    // ro.vendor.once is set. That name takes its first value and refuses the second. The 92 x's
    // are one too many, as PROPERTY_VALUE_MAX is 92 with the NUL included.
    const Case cases[] = {
            {{"getprop", "vendor.from.test"}, 0, "a b\n", ""},
            {{"getprop", "vendor.unset"}, 0, "\n", ""},
            {{"getprop", "vendor.unset", "dflt"}, 0, "dflt\n", ""},
            {{"getprop"}, 0, "[vendor.from.test]: [a b]\n[vendor.from.tool]: [42]\n", ""},
            {{"setprop", "ro.vendor.once", "1"}, 0, "", ""},
            {{"setprop", "ro.vendor.once", "2"},
             1,
             "",
             "setprop: failed to set property 'ro.vendor.once' to '2'"},
            {{"setprop", "vendor.long", std::string(92, 'x')},
             1,
             "",
             "setprop: failed to set property 'vendor.long'"},
            {{"setprop", "only-name"}, 1, "", "usage: qvhwctl setprop NAME VALUE\n"},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
    ASSERT_EQ(property_set("ro.vendor.once", "x"), -1);

    // A new run: the last run's values go, persist.* stays, build.prop's lines come in.
    ASSERT_EQ(property_set("persist.vendor.kept", "p"), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool reads it.
    std::ofstream(sDir + "/build.prop") << "# test board\nro.vendor.once=3\n";
    // Loading 3 works although ro.vendor.once was already 1, because the new run forgets the old
    // value first.
    expectRun(tool({"start-props", sDir + "/build.prop"}), {{}, 0, "", ""});
    expectRun(tool({"getprop"}),
              {{}, 0, "[persist.vendor.kept]: [p]\n[ro.vendor.once]: [3]\n", ""});
    std::ofstream(sDir + "/bad.prop") << "ok=1\nbroken\n";
    // The error must name the second line, the one without an equals sign.
    expectRun(tool({"start-props", sDir + "/bad.prop"}),
              {{}, 1, "", "start-props: " + sDir + "/bad.prop:2: expected name=value"});
}

TEST_F(Qvhwctl, LogcatPrintsAndFollowsTheInstanceLog) {
    __android_log_print(ANDROID_LOG_DEBUG, "qvhwctlTest", "first %d", 1);
    ToolRun run = tool({"logcat"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(" D qvhwctlTest: first 1\n"), std::string::npos) << run.out;

    // -f: a line logged after the tool started reaches its output.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Forked by hand because tool() waits for the exit, and logcat -f runs until it is
    // interrupted.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execl(QVHWCTL_BIN, QVHWCTL_BIN, "logcat", "-f", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, the read reports end of file once the child is gone.
    close(pipeFds[1]);
    // Without this, the read loop below would block on an empty pipe, and waitUntil could not log
    // another line or give up.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // logcat -f may start following after the first line went out: write until one shows.
    std::string seen;
    const bool found = qvhwtest::waitUntil([&] {
        __android_log_print(ANDROID_LOG_INFO, "qvhwctlTest", "followed");
        char buf[4096];
        // Text is gathered across polls, since a line may arrive in pieces; the loop ends when the
        // pipe is empty for now.
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
        return seen.find(" I qvhwctlTest: followed\n") != std::string::npos;
    });
    // The child is ended and reaped before the results are checked, whether or not the line was
    // found.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    EXPECT_TRUE(found) << seen;
    // -f starts from the beginning of the log, so the line written before the tool started must be
    // there too.
    EXPECT_NE(seen.find(" D qvhwctlTest: first 1\n"), std::string::npos);
}

}  // namespace
