// qvhwctl against a real instance: a service manager, test services registered by this
// process, and the tool run as a separate process exactly as a user runs it.
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

const char kDescriptor[] = "qvhw.test.IEcho";

// 1: echoes the arguments after the interface token; 2: fails with PERMISSION_DENIED;
// 3: answers whether it was sent a null binder; anything else: BBinder's answer.
class EchoService : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }
    std::atomic<int> calls{0};

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code < IBinder::FIRST_CALL_TRANSACTION || code > IBinder::LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        ++calls;
        if (!data.enforceInterface(mDescriptor)) return BAD_TYPE;
        switch (code) {
            case 1:
                if (data.dataAvail() == 0) return OK;
                return reply->appendFrom(&data, data.dataPosition(), data.dataAvail());
            case 2:
                return PERMISSION_DENIED;
            case 3: {
                sp<IBinder> binder;
                status_t status = data.readNullableStrongBinder(&binder);
                if (status != OK) return status;
                return reply->writeInt32(binder == nullptr ? 1 : 0);
            }
        }
        return UNKNOWN_TRANSACTION;
    }

  private:
    const String16 mDescriptor{kDescriptor};
};

// A radio key service that answers every call wrongly, as a broken or foreign service
// could: 1 (rssi) an empty reply; 2 (register) PERMISSION_DENIED; 3 (chip status) an OK
// header without the result; 4 (frequency N) by N: a security exception, a
// service-specific error, a failed transaction.
class BrokenRadioKey : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code < IBinder::FIRST_CALL_TRANSACTION || code > IBinder::LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        if (!data.enforceInterface(mDescriptor)) return BAD_TYPE;
        int32_t frequency = 0;
        switch (code) {
            case 1:
                return OK;
            case 2:
                return PERMISSION_DENIED;
            case 3:
                return binder::Status::ok().writeToParcel(reply);
            case 4:
                if (data.readInt32(&frequency) != OK) return BAD_VALUE;
                if (frequency == 1) {
                    return binder::Status::fromExceptionCode(binder::Status::EX_SECURITY,
                                                             "not for you")
                            .writeToParcel(reply);
                }
                if (frequency == 2) {
                    return binder::Status::fromServiceSpecificError(4, "busy").writeToParcel(reply);
                }
                return FAILED_TRANSACTION;
        }
        return UNKNOWN_TRANSACTION;
    }

  private:
    const String16 mDescriptor{"com.qv.radiokey.IRadioKeyService"};
};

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
        char tmpl[] = "/tmp/qvhwctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("QVHW_DEVICE", sDir.c_str(), 1);
        sServiceManager = hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, sDir);
        ASSERT_GT(sServiceManager, 0) << "servicemanager did not come up";
        sEcho = new EchoService;
        sp<IServiceManager> sm = defaultServiceManager();
        ASSERT_EQ(sm->addService(String16("echo"), sEcho), OK);
        // A binder whose descriptor is empty: `call` treats it as missing, as the platform.
        ASSERT_EQ(sm->addService(String16("silent"), new BBinder), OK);
        ProcessState::self()->startThreadPool();
    }
    static void TearDownTestSuite() {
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
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (!inheritDevice) unsetenv("QVHW_DEVICE");
            execv(argv[0], argv.data());
            _exit(127);
        }
        // A tool that does not end within 20 s is a fault of its own (a verb that waits
        // for ever): it is killed and answers -1.
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd exit{ended, POLLIN, 0};
        const bool done = ended >= 0
                                  ? poll(&exit, 1, 20000) == 1
                                  : qvhwtest::waitUntil(
                                            [&] {
                                                siginfo_t info{};
                                                return waitid(P_PID, pid, &info,
                                                              WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                                       info.si_pid == pid;
                                            },
                                            std::chrono::seconds(20));
        if (!done) kill(pid, SIGKILL);
        if (ended >= 0) close(ended);
        int status = 0;
        waitpid(pid, &status, 0);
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

struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string errStart;  // the start of stderr; "" when nothing is written there
};

void expectRun(const ToolRun& run, const Case& c) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(run.exitCode, c.exitCode) << what << run.err;
    EXPECT_EQ(run.out, c.out) << what;
    if (c.errStart.empty()) {
        EXPECT_EQ(run.err, "") << what;
    } else {
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << what << "stderr: " << run.err;
    }
}

TEST_F(Qvhwctl, ListAndCheckPrintAsTheServiceTool) {
    const Case cases[] = {
            {{"list"}, 0, "Found 2 services:\n0\tsilent: []\n1\techo: [qvhw.test.IEcho]\n", ""},
            {{"check", "echo"}, 0, "Service echo: found\n", ""},
            {{"check", "nope"}, 0, "Service nope: not found\n", ""},
            {{"check"}, 10, "", "service: No service specified for check\nUsage: "},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
}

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
    int before = sEcho->calls;
    for (const Case& c : cases) expectRun(tool(c.args), c);
    EXPECT_EQ(sEcho->calls, before);
}

TEST_F(Qvhwctl, DeviceOptionChoosesTheInstance) {
    expectRun(tool({"--device", sDir, "check", "echo"}, false),
              {{}, 0, "Service echo: found\n", ""});
    char empty[] = "/tmp/qvhwctl-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    expectRun(tool({"--device", empty, "list"}, false),
              {{}, 20, "", "service: Unable to get default service manager!\n"});
    rmdir(empty);
}

TEST_F(Qvhwctl, PropertiesAreSharedWithTheInstance) {
    ASSERT_EQ(property_set("vendor.from.test", "a b"), 0);
    expectRun(tool({"setprop", "vendor.from.tool", "42"}), {{}, 0, "", ""});
    char buf[PROPERTY_VALUE_MAX];
    property_get("vendor.from.tool", buf, "");
    EXPECT_STREQ(buf, "42");
    const Case cases[] = {
            {{"getprop", "vendor.from.test"}, 0, "a b\n", ""},
            {{"getprop", "vendor.unset"}, 0, "\n", ""},
            {{"getprop", "vendor.unset", "dflt"}, 0, "dflt\n", ""},
            {{"getprop"}, 0, "[vendor.from.test]: [a b]\n[vendor.from.tool]: [42]\n", ""},
            {{"setprop", "ro.vendor.once", "1"}, 0, "", ""},
            {{"setprop", "ro.vendor.once", "2"},
             1,
             "",
             "qvhwctl: setprop: failed to set property 'ro.vendor.once' to '2'"},
            {{"setprop", "vendor.long", std::string(92, 'x')},
             1,
             "",
             "qvhwctl: setprop: failed to set property 'vendor.long'"},
            {{"setprop", "only-name"},
             2,
             "",
             "qvhwctl: setprop: takes NAME and VALUE\nusage: qvhwctl setprop NAME VALUE\n"},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
    ASSERT_EQ(property_set("ro.vendor.once", "x"), -1);
}

// start-props checks everything before it changes anything, and never resets the
// properties of an instance that runs.
TEST_F(Qvhwctl, StartPropsChecksFirstAndSparesARunningInstance) {
    ASSERT_EQ(property_set("vendor.live", "1"), 0);
    std::ofstream(sDir + "/good.prop") << "ro.vendor.fresh=3\n";
    std::ofstream(sDir + "/bad.prop") << "ok=1\nbroken\n";
    const Case cases[] = {
            {{"start-props", "--help"}, 0, "usage: qvhwctl start-props [BUILD_PROP]\n", ""},
            {{"start-props", "-x"}, 2, "", "qvhwctl: start-props: unknown option '-x'\n"},
            {{"start-props", "a", "b"}, 2, "", "qvhwctl: start-props: too many arguments\n"},
            {{"start-props", sDir + "/missing.prop"}, 1, "", "qvhwctl: start-props: " + sDir},
            {{"start-props", sDir + "/bad.prop"},
             1,
             "",
             "qvhwctl: start-props: " + sDir + "/bad.prop:2: expected name=value"},
            {{"start-props", sDir + "/good.prop"}, 1, "", "qvhwctl: start-props: a board runs in "},
            {{"start-props"}, 1, "", "qvhwctl: start-props: a board runs in "},
    };
    for (const Case& c : cases) {
        ToolRun run = tool(c.args);
        if (c.exitCode == 0) run.out = run.out.substr(0, c.out.size());
        expectRun(run, c);
        EXPECT_EQ(tool({"getprop", "vendor.live"}).out, "1\n") << c.args.back();
    }
    EXPECT_EQ(tool({"--help"}).out.find("start-props"), std::string::npos) << "not a user's verb";

    // A stopped instance starts a new run: the last run's values go, persist.* stays,
    // build.prop's lines come in.
    char stopped[] = "/tmp/qvhwctl-stopped-XXXXXX";
    ASSERT_NE(mkdtemp(stopped), nullptr);
    const std::string dir = stopped;
    expectRun(tool({"--device", dir, "setprop", "persist.vendor.kept", "p"}), {{}, 0, "", ""});
    expectRun(tool({"--device", dir, "setprop", "vendor.dropped", "d"}), {{}, 0, "", ""});
    expectRun(tool({"--device", dir, "start-props", sDir + "/good.prop"}), {{}, 0, "", ""});
    expectRun(tool({"--device", dir, "getprop"}),
              {{}, 0, "[persist.vendor.kept]: [p]\n[ro.vendor.fresh]: [3]\n", ""});
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(Qvhwctl, LogcatPrintsAndFollowsTheInstanceLog) {
    __android_log_print(ANDROID_LOG_DEBUG, "qvhwctlTest", "first %d", 1);
    ToolRun run = tool({"logcat", "-d"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(" D qvhwctlTest: first 1\n"), std::string::npos) << run.out;

    // Without -d it follows, as logcat: a line logged after the tool started reaches it.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execl(QVHWCTL_BIN, QVHWCTL_BIN, "logcat", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // logcat -f may start following after the first line went out: write until one shows.
    std::string seen;
    const bool found = qvhwtest::waitUntil([&] {
        __android_log_print(ANDROID_LOG_INFO, "qvhwctlTest", "followed");
        char buf[4096];
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
        return seen.find(" I qvhwctlTest: followed\n") != std::string::npos;
    });
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    EXPECT_TRUE(found) << seen;
    EXPECT_NE(seen.find(" D qvhwctlTest: first 1\n"), std::string::npos);
}

// Help goes to stdout with exit 0; a wrong argument prints the verb's usage on stderr and
// exits 2, before anything is looked up.
TEST_F(Qvhwctl, HelpAndUsageErrors) {
    struct HelpCase {
        std::vector<std::string> args;
        int exitCode;
        std::string outStart, errStart;
    };
    const HelpCase cases[] = {
            {{"--help"}, 0, "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] VERB [ARGS...]\n", ""},
            {{"-h"}, 0, "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] VERB [ARGS...]\n", ""},
            {{"help"}, 0, "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] VERB [ARGS...]\n", ""},
            {{"help", "led"}, 0, "usage: qvhwctl led set-color ID COLOR\n", ""},
            {{"led", "--help"}, 0, "usage: qvhwctl led set-color ID COLOR\n", ""},
            {{"check", "--help"}, 0, "usage: qvhwctl check SERVICE\n", ""},
            {{"logcat", "-h"}, 0, "usage: qvhwctl logcat [-d]", ""},
            {{"shell", "--help"}, 0, "usage: qvhwctl shell CMD...\n", ""},
            {{"--version"}, 0, "qvhwctl ", ""},
            {{}, 2, "", "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] VERB"},
            {{"--as"}, 2, "", "qvhwctl: --as needs a board user\n"},
            // 65534 is what a host id outside the board's map reads as: no board user.
            {{"--as", "65534", "list"}, 2, "", "qvhwctl: --as: '65534' is no board user"},
            {{"--as", "shell:stranger", "list"}, 2, "", "qvhwctl: --as: 'shell:stranger' is no"},
            {{"frob"}, 2, "", "qvhwctl: unknown verb 'frob'\nusage: qvhwctl"},
            {{"help", "frob"}, 2, "", "qvhwctl: help: no verb 'frob'\nusage: qvhwctl"},
            {{"led"}, 2, "", "qvhwctl: led: no operation given\nusage: qvhwctl led "},
            {{"led", "blink"},
             2,
             "",
             "qvhwctl: led: unknown operation 'blink'\nusage: qvhwctl led "},
            {{"led", "set-color", "x", "1"},
             2,
             "",
             "qvhwctl: led: not a 32-bit number: 'x'\nusage: qvhwctl led "},
            {{"led", "get-color"}, 2, "", "qvhwctl: led: get-color takes 1 number\n"},
            {{"led", "watch", "--count", "0"}, 2, "", "qvhwctl: led: bad count '0'\n"},
            {{"hwinfo", "timestamp", "soon"},
             2,
             "",
             "qvhwctl: hwinfo: not a 64-bit number: soon\nusage: qvhwctl hwinfo\n"},
            {{"hwinfo", "frob"}, 2, "", "qvhwctl: hwinfo: unknown operation 'frob'\n"},
            {{"radiokey", "status", "now"}, 2, "", "qvhwctl: radiokey: status takes no argument\n"},
            {{"radiokey", "frequency"}, 2, "", "qvhwctl: radiokey: frequency takes one number\n"},
            {{"radiokey", "listen", "--count", "x"}, 2, "", "qvhwctl: radiokey: bad count 'x'\n"},
            {{"shell"}, 2, "", "qvhwctl: shell: no command given\nusage: qvhwctl shell CMD...\n"},
            {{"sim", "key", "1"}, 2, "", "qvhwctl: sim: key takes V1 V2 V3 [RSSI]\n"},
            {{"getprop", "a", "b", "c"}, 2, "", "qvhwctl: getprop: too many arguments\n"},
            {{"getprop", "-z"}, 2, "", "qvhwctl: getprop: unknown option '-z'\n"},
            {{"logcat", "-v", "fancy"}, 2, "", "qvhwctl: logcat: unknown format 'fancy'"},
            {{"logcat", "-b", "radio"},
             2,
             "",
             "qvhwctl: logcat: this instance has one log buffer, main,"},
            {{"logcat", "tag:Q"}, 2, "", "qvhwctl: logcat: bad filter spec 'tag:Q'"},
            {{"logcat", "-e", "("}, 2, "", "qvhwctl: logcat: not a regular expression: '('"},
            {{"logcat", "--pid"}, 2, "", "qvhwctl: logcat: --pid needs a process id\n"},
            {{"logcat", "-q"}, 2, "", "qvhwctl: logcat: unknown option '-q'\n"},
    };
    for (const HelpCase& c : cases) {
        ToolRun run = tool(c.args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << what << run.err;
        EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << what << "stdout: " << run.out;
        if (c.outStart.empty()) {
            EXPECT_EQ(run.out, "") << what;
        }
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << what << "stderr: " << run.err;
        if (c.errStart.empty()) {
            EXPECT_EQ(run.err, "") << what;
        }
    }
    // The overview documents the exit codes.
    const std::string help = tool({"help"}).out;
    EXPECT_NE(help.find("Exit status:\n  0  "), std::string::npos) << help;
    EXPECT_NE(help.find("  3  the service answered a failure value"), std::string::npos) << help;
}

// Without a board every verb fails at once (within its 1.5 s look for a service manager),
// naming the folder it looked in and how to start a board; none waits for ever.
TEST_F(Qvhwctl, WithoutABoardEveryVerbFailsAndSaysWhatToDo) {
    const std::string nowhere = sDir + "/no-board-here";
    struct NoBoardCase {
        std::vector<std::string> args;
        int exitCode;
    };
    const NoBoardCase cases[] = {
            {{"list"}, 20},
            {{"check", "echo"}, 20},
            {{"call", "echo", "1"}, 20},
            {{"hwinfo"}, 1},
            {{"led", "stop"}, 1},
            {{"led", "watch"}, 1},
            {{"shell", "true"}, 1},
            {{"radiokey", "status"}, 1},
            {{"radiokey", "listen"}, 1},
            {{"sim"}, 1},
            {{"sim", "key", "1", "2", "3"}, 1},
            {{"getprop"}, 1},
            {{"setprop", "a", "b"}, 1},
            {{"logcat", "-d"}, 1},
            {{"logcat"}, 1},
    };
    for (const NoBoardCase& c : cases) {
        std::vector<std::string> args = {"--device", nowhere};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = tool(args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.err;
        EXPECT_NE(run.err.find("qvhwctl: "), std::string::npos) << what << ": " << run.err;
        EXPECT_NE(run.err.find(nowhere), std::string::npos) << what << ": " << run.err;
        EXPECT_NE(run.err.find("./qvhw run"), std::string::npos) << what << ": " << run.err;
    }
    struct stat st;
    EXPECT_NE(stat(nowhere.c_str(), &st), 0) << "nothing is created where no board runs";
}

// A service that is not registered is waited for, saying so, and then given up on.
TEST_F(Qvhwctl, AMissingServiceIsWaitedForAndGivenUp) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hwinfo"}, {"shell", "true"}}) {
        ToolRun run = tool(args);
        EXPECT_EQ(run.exitCode, 1) << args[0] << ": " << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("qvhwctl: waiting for service com.qv.", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("is not registered on the board in " + sDir + " (gave up after 5 s"),
                  std::string::npos)
                << run.err;
    }
}

// logcat's filters and formats, as the platform's logcat applies them to its buffer.
TEST_F(Qvhwctl, LogcatFiltersAndFormatsAsThePlatform) {
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(tool({"logcat", "-c"}).exitCode, 0);
    __android_log_print(ANDROID_LOG_DEBUG, "qvA", "alpha one");
    __android_log_print(ANDROID_LOG_WARN, "qvA", "alpha two");
    __android_log_print(ANDROID_LOG_ERROR, "qvLongTagName", "beta");
    __android_log_print(ANDROID_LOG_INFO, "qvC", "gamma");
    // Every line's body: what each format keeps of these four lines.
    auto bodies = [](const std::string& out) {
        std::vector<std::string> kept;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 19 && line[2] == '-' && line[5] == ' ') line = line.substr(19);
            kept.push_back(line);
        }
        return kept;
    };
    char p[8];
    snprintf(p, sizeof p, "%5d", getpid());
    const std::string pad = p;
    struct LogCase {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // without the time stamp, for the formats with one
    };
    const LogCase cases[] = {
            {{"-s", "qvA"}, {}},  // filled below: threadtime needs the tid
            {{"-v", "brief", "-s", "qvA:W"}, {"W/qvA     (" + pad + "): alpha two"}},
            {{"-v", "tag", "*:E"}, {"E/qvLongTagName: beta"}},
            {{"-vprocess", "-s", "qvC"}, {"I(" + pad + ") gamma  (qvC)"}},
            {{"-v", "time", "-s", "qvC:I"}, {"I/qvC     (" + pad + "): gamma"}},
            {{"-v", "long", "-s", "qvC"}, {"[ " + pad + ":" + std::string(), "gamma", ""}},
            {{"-v", "brief", "-e", "^alpha", "qvLongTagName:S", "qvC:S"},
             {"D/qvA     (" + pad + "): alpha one", "W/qvA     (" + pad + "): alpha two"}},
            {{"-v", "tag", "--pid", "1", "qvA"}, {}},
            {{"-v", "tag", "--pid=" + pid, "-s", "qvC", "qvA:W"},
             {"W/qvA     : alpha two", "I/qvC     : gamma"}},
            {{"-v", "tag", "-b", "main", "-s", "qvC"}, {"I/qvC     : gamma"}},
    };
    for (const LogCase& c : cases) {
        std::vector<std::string> args = {"logcat", "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = tool(args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(run.exitCode, 0) << what << run.err;
        std::vector<std::string> got = bodies(run.out);
        if (c.args[0] == "-s") {
            ASSERT_EQ(got.size(), 2u) << run.out;
            EXPECT_EQ(got[0].substr(0, 6), pad + " ") << run.out;
            EXPECT_NE(got[0].find(" D qvA     : alpha one"), std::string::npos) << run.out;
            EXPECT_NE(got[1].find(" W qvA     : alpha two"), std::string::npos) << run.out;
        } else if (c.args[1] == "long") {
            ASSERT_EQ(got.size(), 3u) << what << run.out;
            EXPECT_EQ(got[0].rfind("[ ", 0), 0u) << run.out;
            EXPECT_NE(got[0].find(" " + pad + ":"), std::string::npos) << run.out;
            EXPECT_NE(got[0].find(" I/qvC      ]"), std::string::npos) << run.out;
            EXPECT_EQ(got[1], "gamma");
            EXPECT_EQ(got[2], "");
        } else {
            EXPECT_EQ(got, c.lines) << what << "\n" << run.out;
        }
    }

    // -f FILE writes there (appending), as the platform's logcat.
    const std::string file = sDir + "/saved.log";
    ASSERT_EQ(tool({"logcat", "-d", "-v", "tag", "-f", file, "-s", "qvC"}).out, "");
    ASSERT_EQ(tool({"logcat", "-d", "-v", "tag", "-f", file, "-s", "qvC"}).exitCode, 0);
    EXPECT_EQ(slurp(file), "I/qvC     : gamma\nI/qvC     : gamma\n");
    // -c empties the log.
    ASSERT_EQ(tool({"logcat", "-c"}).exitCode, 0);
    EXPECT_EQ(tool({"logcat", "-d", "-s", "qvA"}).out, "");
}

// A typed verb names each way a service's answer can fail, and exits 1 (last in the file:
// the service it registers would show in the list above).
TEST_F(Qvhwctl, TypedVerbsNameTheFailedAnswer) {
    ASSERT_EQ(defaultServiceManager()->addService(String16("radiokey_service"), new BrokenRadioKey),
              OK);
    const Case cases[] = {
            {{"radiokey", "rssi"},
             1,
             "",
             "qvhwctl: radiokey: unreadable reply status: -61 (NOT_ENOUGH_DATA)\n"},
            {{"radiokey", "listen"},
             1,
             "",
             "qvhwctl: radiokey: permission denied: -1 (PERMISSION_DENIED)\n"},
            {{"radiokey", "status"}, 1, "", "qvhwctl: radiokey: short reply\n"},
            {{"radiokey", "frequency", "1"},
             1,
             "",
             "qvhwctl: radiokey: permission denied: exception -1 (EX_SECURITY): not for you\n"},
            {{"radiokey", "frequency", "2"},
             1,
             "",
             "qvhwctl: radiokey: service-specific error 4: busy\n"},
            {{"radiokey", "frequency", "3"},
             1,
             "",
             "qvhwctl: radiokey: transaction failed: -2147483646 (FAILED_TRANSACTION)\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = tool(c.args);
        expectRun(run, c);
        EXPECT_EQ(run.err, c.errStart) << "one line, nothing after it";
    }
}

}  // namespace
