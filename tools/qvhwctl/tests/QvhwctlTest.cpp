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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "LogDaemonProcess.h"
#include "ToolRun.h"
#include "WaitUntil.h"
#include "qvhw/PropertyStore.h"

using namespace android;

namespace {

// Runs the real qvhwctl binary and checks its exit code, stdout and stderr. The suite makes a
// temporary instance folder, starts a service manager in it and registers services that live in
// this process, so a tool's call comes back into onTransact on a binder thread here. Most tests
// are tables of argument lists: tool() forks and executes the binary, and expectRun or the test's
// own checks compare the result. Properties, log lines and registered services outlive the test
// that made them, so some expected listings depend on the order of the tests.
const char kDescriptor[] = "qvhw.test.IEcho";

// 1: echoes the arguments after the interface token; 2: fails with PERMISSION_DENIED;
// 3: answers whether it was sent a null binder; anything else: BBinder's answer.
class EchoService : public BBinder {
  public:
    // BBinder answers the descriptor query with this string, which is how `list` comes to print
    // [qvhw.test.IEcho]. It is returned by reference, so it has to be a member that lives as long
    // as the service.
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }
    // Atomic because binder threads raise it while the test's thread reads it.
    std::atomic<int> calls{0};

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Codes outside the user range, such as the descriptor query and ping, are left to
        // BBinder. They are answered before the counter below, so `list` and `check` do not change
        // `calls`.
        if (code < IBinder::FIRST_CALL_TRANSACTION || code > IBinder::LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        // Counted before the token check, so a call with a wrong token would still show up as
        // something sent.
        ++calls;
        if (!data.enforceInterface(mDescriptor)) return BAD_TYPE;
        switch (code) {
            case 1:
                // With no arguments the reply stays empty, which the tool prints as Parcel(NULL).
                if (data.dataAvail() == 0) return OK;
                // enforceInterface has read the token, so dataPosition() stands at the first
                // argument and dataAvail() covers the arguments alone. Copying from 0 would put
                // the token into the printed reply.
                return reply->appendFrom(&data, data.dataPosition(), data.dataAvail());
            case 2:
                return PERMISSION_DENIED;
            case 3: {
                sp<IBinder> binder;
                // The nullable read accepts a null binder, where readStrongBinder would return an
                // error. `call echo 3 null` therefore gets the word 1.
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
                // The transaction succeeds but the reply has no status header, so the client fails
                // while reading the status: NOT_ENOUGH_DATA, -61.
                return OK;
            case 2:
                // Fails the transaction itself, unlike the security exception below, which travels
                // inside a reply. The tool words both as "permission denied" but names different
                // codes.
                return PERMISSION_DENIED;
            case 3:
                // The header says OK and the result that should follow it is absent, so the
                // failure appears one step later than in case 1: "short reply".
                return binder::Status::ok().writeToParcel(reply);
            case 4:
                if (data.readInt32(&frequency) != OK) return BAD_VALUE;
                if (frequency == 1) {
                    // The exception is data in the reply: writeToParcel returns OK when the
                    // writing worked, so the transaction counts as delivered and the client finds
                    // EX_SECURITY and the text in the header.
                    return binder::Status::fromExceptionCode(binder::Status::EX_SECURITY,
                                                             "not for you")
                            .writeToParcel(reply);
                }
                if (frequency == 2) {
                    return binder::Status::fromServiceSpecificError(4, "busy").writeToParcel(reply);
                }
                // Reached with a frequency other than 1 or 2; the test sends 3.
                return FAILED_TRANSACTION;
        }
        return UNKNOWN_TRANSACTION;
    }

  private:
    // Has to equal the token the tool's radio key client writes. With another string
    // enforceInterface would refuse the call, and every case above would end as BAD_TYPE.
    const String16 mDescriptor{"com.qv.radiokey.IRadioKeyService"};
};

using qvhwtest::ToolRun;

class Qvhwctl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvhwctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("QVHW_DEVICE", sDir.c_str(), 1);
        sLogDaemon = qvhwtest::startLogDaemon(QVHW_LOGD_BIN, sDir);
        ASSERT_GT(sLogDaemon, 0) << "logd did not come up";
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
        qvhwtest::stopLogDaemon(sLogDaemon);
        std::string cmd = "rm -rf '" + sDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs qvhwctl ARGS; with inheritDevice false, QVHW_DEVICE is removed first.
    static ToolRun tool(const std::vector<std::string>& args, bool inheritDevice = true) {
        std::vector<std::string> all = {QVHWCTL_BIN};
        all.insert(all.end(), args.begin(), args.end());
        return qvhwtest::runTool(all, sDir, inheritDevice);
    }

    static std::string sDir;
    static pid_t sServiceManager;
    static pid_t sLogDaemon;
    static sp<EchoService> sEcho;
};

std::string Qvhwctl::sDir;
pid_t Qvhwctl::sServiceManager = -1;
pid_t Qvhwctl::sLogDaemon = -1;
sp<EchoService> Qvhwctl::sEcho;

// One run and its expected result. `out` is compared as a whole and errStart as a beginning, so a
// row can leave out the usage text or the system's error text that follows.
struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string errStart;  // the start of stderr; "" when nothing is written there
};

// Compares one run with its row. Every message carries the arguments, since all rows of a table
// fail at the same source line. Callers that pass {} for args get no such label.
void expectRun(const ToolRun& run, const Case& c) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(run.exitCode, c.exitCode) << what << run.err;
    EXPECT_EQ(run.out, c.out) << what;
    // Handled apart because every string starts with "": without this branch an unexpected message
    // on stderr would pass.
    if (c.errStart.empty()) {
        EXPECT_EQ(run.err, "") << what;
    } else {
        // rfind with position 0 can match at the start alone, so this is a "starts with" test.
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << what << "stderr: " << run.err;
    }
}

TEST_F(Qvhwctl, ListAndCheckPrintAsTheServiceTool) {
    // The list has to match exactly, so a service registered by an earlier test would break the
    // first row. "silent" shows [] because a plain BBinder has an empty descriptor.
    const Case cases[] = {
            {{"list"}, 0, "Found 2 services:\n0\tsilent: []\n1\techo: [qvhw.test.IEcho]\n", ""},
            {{"check", "echo"}, 0, "Service echo: found\n", ""},
            {{"check", "nope"}, 0, "Service nope: not found\n", ""},
            {{"check"}, 10, "", "service: No service specified for check\nUsage: "},
    };
    for (const Case& c : cases) expectRun(tool(c.args), c);
}

TEST_F(Qvhwctl, CallSendsTheTokenAndArgumentsAndPrintsTheReply) {
    // The replies are the arguments as 32-bit words, low word first. i64 -2 gives fffffffe
    // ffffffff and f 1.5 gives 3fc00000. s16 "hi" gives the length 2, then 00690068 ('h' is 0068
    // in the low half, 'i' 0069 in the high half), then a word for the terminator and padding. d 2
    // is 4000000000000000, so 00000000 precedes 40000000. That makes five words, and the 28 spaces
    // fill the columns of the three words missing from the second row.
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
    // The echo calls are synchronous and tool() returns after the process has ended, so a request
    // sent by mistake would already be counted at the second reading. The rows with a bad last
    // argument show that the whole command line is parsed before anything goes out.
    int before = sEcho->calls;
    for (const Case& c : cases) expectRun(tool(c.args), c);
    EXPECT_EQ(sEcho->calls, before);
}

TEST_F(Qvhwctl, DeviceOptionChoosesTheInstance) {
    // QVHW_DEVICE is removed for these runs, so the folder can come from the option alone.
    expectRun(tool({"--device", sDir, "check", "echo"}, false),
              {{}, 0, "Service echo: found\n", ""});
    char empty[] = "/tmp/qvhwctl-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    // The folder exists but no service manager runs in it. That gives exit 20, apart from the 10
    // used for a bad command line or an unknown service.
    expectRun(tool({"--device", empty, "list"}, false),
              {{}, 20, "", "service: Unable to get default service manager!\n"});
    rmdir(empty);
}

TEST_F(Qvhwctl, PropertiesAreSharedWithTheInstance) {
    // Written here and read by the tool, while vendor.from.tool goes the other way; together they
    // show that both processes use one store.
    ASSERT_EQ(property_set("vendor.from.test", "a b"), 0);
    expectRun(tool({"setprop", "vendor.from.tool", "42"}), {{}, 0, "", ""});
    char buf[PROPERTY_VALUE_MAX];
    property_get("vendor.from.tool", buf, "");
    EXPECT_STREQ(buf, "42");
    // The rows run in this order and build on each other. The bare getprop prints everything that
    // is set, so it has to come before ro.vendor.once is added, and earlier tests must not leave
    // properties behind. The first set of ro.vendor.once succeeds and the second fails because
    // ro.* can be set once. PROPERTY_VALUE_MAX is 92 with the NUL, so the longest value is 91
    // characters and 92 x's are one too many.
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
    // The tool set this one, and this process is refused as well: the write-once rule holds across
    // processes.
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
    // build.prop's lines come in. (getprop and setprop need a running board; the store is
    // read here directly.)
    char stopped[] = "/tmp/qvhwctl-stopped-XXXXXX";
    ASSERT_NE(mkdtemp(stopped), nullptr);
    const std::string dir = stopped;
    qvhw::PropertyStore store(dir);
    ASSERT_TRUE(store.set("persist.vendor.kept", "p"));
    ASSERT_TRUE(store.set("vendor.dropped", "d"));
    expectRun(tool({"--device", dir, "start-props", sDir + "/good.prop"}), {{}, 0, "", ""});
    EXPECT_EQ(store.list(), (std::map<std::string, std::string>{{"persist.vendor.kept", "p"},
                                                                {"ro.vendor.fresh", "3"}}));
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(Qvhwctl, LogcatPrintsAndFollowsTheInstanceLog) {
    __android_log_print(ANDROID_LOG_DEBUG, "qvhwctlTest", "zero");
    struct timespec since;
    clock_gettime(CLOCK_REALTIME, &since);
    char sinceText[48];
    snprintf(sinceText, sizeof sinceText, "%lld.%09ld", static_cast<long long>(since.tv_sec),
             since.tv_nsec);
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
        // -T TIME: the lines since then, then what follows.
        execl(QVHWCTL_BIN, QVHWCTL_BIN, "logcat", "-T", sinceText, static_cast<char*>(nullptr));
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
    EXPECT_NE(seen.find(" D qvhwctlTest: first 1\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("zero"), std::string::npos) << seen;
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
            {{"--help"},
             0,
             "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] [--timeout S] VERB [ARGS...]\n",
             ""},
            {{"-h"},
             0,
             "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] [--timeout S] VERB [ARGS...]\n",
             ""},
            {{"help"},
             0,
             "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] [--timeout S] VERB [ARGS...]\n",
             ""},
            {{"help", "led"}, 0, "usage: qvhwctl led set-color ID COLOR\n", ""},
            {{"led", "--help"}, 0, "usage: qvhwctl led set-color ID COLOR\n", ""},
            {{"check", "--help"}, 0, "usage: qvhwctl check SERVICE\n", ""},
            {{"logcat", "-h"}, 0, "usage: qvhwctl logcat [-d]", ""},
            {{"shell", "--help"}, 0, "usage: qvhwctl shell CMD...\n", ""},
            {{"--version"}, 0, "qvhwctl ", ""},
            {{}, 2, "", "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] [--timeout S] VERB"},
            {{"--as"}, 2, "", "qvhwctl: --as needs a board user\n"},
            // 65534 is what a host id outside the board's map reads as: no board user.
            {{"--as", "65534", "list"}, 2, "", "qvhwctl: --as: '65534' is no board user"},
            {{"--as", "shell:stranger", "list"}, 2, "", "qvhwctl: --as: 'shell:stranger' is no"},
            {{"--timeout", "soon", "list"},
             2,
             "",
             "qvhwctl: --timeout takes whole seconds: 'soon'\n"},
            {{"wait-for-board", "--timeout", "-1"}, 2, "", "qvhwctl: wait-for-board: --timeout "},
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
             "qvhwctl: logcat: no buffer 'radio': the board keeps main, system and crash"},
            {{"logcat", "-b", "main,nope"}, 2, "", "qvhwctl: logcat: no buffer 'main,nope'"},
            {{"logcat", "-t", "soon"},
             2,
             "",
             "qvhwctl: logcat: -t takes a count of lines or a time"},
            {{"logcat", "-T", "01-02 25:00:00.000"}, 2, "", "qvhwctl: logcat: -T takes a count"},
            {{"logcat", "-t", "0"}, 2, "", "qvhwctl: logcat: -t takes a count"},
            {{"logcat", "-m", "0"}, 2, "", "qvhwctl: logcat: -m needs a count of lines\n"},
            {{"logcat", "--regex"}, 2, "", "qvhwctl: logcat: -e needs a value\n"},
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

// Without a board every verb fails at once, naming the folder it looked in and how to
// start a board; none waits, and none answers from the files a stopped board left.
TEST_F(Qvhwctl, WithoutABoardEveryVerbFailsAndSaysWhatToDo) {
    char left[] = "/tmp/qvhwctl-left-XXXXXX";
    ASSERT_NE(mkdtemp(left), nullptr);
    const std::string stopped = left;
    ASSERT_TRUE(qvhw::PropertyStore(stopped).set("ro.vendor.zigbee.info", "exist=1"));
    std::ofstream(stopped + "/log") << "01-01 00:00:00.000  1  1 I qvhwd: a stopped board's line\n";
    for (const std::string& nowhere : {sDir + "/no-board-here", stopped}) {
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
                {{"getprop", "ro.vendor.zigbee.info"}, 1},
                {{"setprop", "a", "b"}, 1},
                {{"logcat", "-d"}, 1},
                {{"logcat"}, 1},
                {{"wait-for-board"}, 1},
                {{"--timeout", "600", "hwinfo"}, 1},
        };
        for (const NoBoardCase& c : cases) {
            std::vector<std::string> args = {"--device", nowhere};
            args.insert(args.end(), c.args.begin(), c.args.end());
            ToolRun run = tool(args);
            std::string what =
                    nowhere + ": " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
            EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.err;
            EXPECT_EQ(run.out, "") << what;
            EXPECT_NE(run.err.find("no board runs in " + nowhere), std::string::npos)
                    << what << ": " << run.err;
            EXPECT_NE(run.err.find("./qvhw run"), std::string::npos) << what << ": " << run.err;
            EXPECT_EQ(run.err.find("waiting"), std::string::npos) << what << ": " << run.err;
        }
    }
    struct stat st;
    EXPECT_NE(stat((sDir + "/no-board-here").c_str(), &st), 0)
            << "nothing is created where no board runs";
    EXPECT_EQ(system(("rm -rf '" + stopped + "'").c_str()), 0);
}

// A service that is not registered is waited for, saying so, and then given up on.
TEST_F(Qvhwctl, AMissingServiceIsWaitedForAndGivenUp) {
    // Two verbs whose services this suite does not register. The service manager does run, so the
    // failure comes from the missing service and not from a missing board.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hwinfo"}, {"shell", "true"}}) {
        ToolRun run = tool(args);
        EXPECT_EQ(run.exitCode, 1) << args[0] << ": " << run.err;
        EXPECT_EQ(run.out, "");
        // The waiting notice has to be the first thing on stderr. The 5 s in the message below lie
        // well within tool()'s 20 s, so a verb that waited on would show up as exit code -1.
        EXPECT_EQ(run.err.rfind("qvhwctl: waiting for service com.qv.", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("is not registered on the board in " + sDir + " (gave up after 5 s"),
                  std::string::npos)
                << run.err;
    }
}

// logcat's buffers, filters, formats and selections, as the platform's logcat applies
// them to what the log daemon keeps.
TEST_F(Qvhwctl, LogcatFiltersAndFormatsAsThePlatform) {
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(tool({"logcat", "-c"}).exitCode, 0);
    __android_log_print(ANDROID_LOG_DEBUG, "qvA", "alpha one");
    __android_log_print(ANDROID_LOG_WARN, "qvA", "alpha two");
    __android_log_buf_write(3 /* system */, ANDROID_LOG_ERROR, "qvLongTagName", "beta");
    struct timespec mid;
    clock_gettime(CLOCK_REALTIME, &mid);
    __android_log_print(ANDROID_LOG_INFO, "qvC", "gamma");
    __android_log_buf_write(4 /* crash */, ANDROID_LOG_FATAL, "qvC", "last\nwords");
    char midText[48];
    snprintf(midText, sizeof midText, "%lld.%09ld", static_cast<long long>(mid.tv_sec),
             mid.tv_nsec);
    // Local times an hour before and after, as logcat -t takes them.
    auto localTime = [](time_t t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%m-%d %H:%M:%S.000", &tm);
        return std::string(buf);
    };
    const std::string hourAgo = localTime(mid.tv_sec - 3600),
                      inAnHour = localTime(mid.tv_sec + 3600);
    // Every line's body: the time stamp of the formats with one left out.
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
    char u[8];
    snprintf(u, sizeof u, "%5u", getuid());
    const std::string uid = getuid() == 0 ? " root" : u;
    const std::string main = "--------- beginning of main",
                      system = "--------- beginning of system",
                      crash = "--------- beginning of crash";
    struct LogCase {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // without the time stamp, for the formats with one
    };
    const LogCase cases[] = {
            // Every buffer by default: each one's first entry is announced, whatever the
            // filters then show of it.
            {{"-v", "tag", "-s", "qvA"},
             {main, "D/qvA     : alpha one", "W/qvA     : alpha two", system, crash}},
            {{"-v", "brief", "-s", "qvA:W"},
             {main, "W/qvA     (" + pad + "): alpha two", system, crash}},
            {{"-b", "system", "-v", "tag", "*:E"}, {"E/qvLongTagName: beta"}},
            {{"-b", "main,crash", "-v", "tag", "qvC", "*:S"},
             {main, "I/qvC     : gamma", crash, "F/qvC     : last", "F/qvC     : words"}},
            {{"-b", "main", "-b", "system", "-D", "-v", "tag", "-s", "qvLongTagName"},
             {main, system, "E/qvLongTagName: beta", "--------- switch to main"}},
            {{"-b", "all", "-v", "tag", "-s", "qvB"}, {main, system, crash}},
            // -t: the last lines, or those since a time.
            {{"-t", "2", "-v", "tag"},
             {main, "I/qvC     : gamma", crash, "F/qvC     : last", "F/qvC     : words"}},
            {{"-b", "main", "-t", "1", "-v", "tag"}, {"I/qvC     : gamma"}},
            {{"-b", "main", "-t", midText, "-v", "tag"}, {"I/qvC     : gamma"}},
            {{"-b", "main", "-t", hourAgo, "-v", "tag", "-s", "qvA"},
             {"D/qvA     : alpha one", "W/qvA     : alpha two"}},
            {{"-t", inAnHour, "-v", "tag"}, {}},
            // -m: so many lines shown, then the end.
            {{"-b", "main", "-m", "1", "-v", "tag", "-s", "qvA"}, {"D/qvA     : alpha one"}},
            {{"-b", "main", "--max-count=2", "-v", "tag"},
             {"D/qvA     : alpha one", "W/qvA     : alpha two"}},
            {{"-b", "main", "-v", "tag", "--regex", "^al.*two$"}, {"W/qvA     : alpha two"}},
            {{"-b", "main", "-v", "brief", "-e", "^alpha", "qvLongTagName:S", "qvC:S"},
             {"D/qvA     (" + pad + "): alpha one", "W/qvA     (" + pad + "): alpha two"}},
            {{"-b", "main", "-v", "tag", "--pid", "1", "qvA"}, {}},
            {{"-b", "main", "-v", "tag", "--pid=" + pid, "-s", "qvC", "qvA:W"},
             {"W/qvA     : alpha two", "I/qvC     : gamma"}},
            // Formats and their modifiers.
            {{"-b", "main", "-vprocess", "-s", "qvC"}, {"I(" + pad + ") gamma  (qvC)"}},
            {{"-b", "main", "-v", "time", "-s", "qvC:I"}, {"I/qvC     (" + pad + "): gamma"}},
            {{"-b", "main", "-v", "thread", "-s", "qvC"}, {}},  // checked below: needs the tid
            {{"-b", "crash", "-v", "raw"}, {"last", "words"}},
            {{"-b", "main", "-v", "tag", "-v", "color", "-s", "qvA:W"},
             {"\x1B[33mW/qvA     : alpha two\x1B[0m"}},
            {{"-b", "crash", "-v", "tag", "-v", "color"},
             {"\x1B[31mF/qvC     : last\x1B[0m", "\x1B[31mF/qvC     : words\x1B[0m"}},
            {{"-b", "main", "-v", "brief", "-v", "uid", "-s", "qvC"},
             {"I/qvC     (" + uid + ":" + pad + "): gamma"}},
    };
    for (const LogCase& c : cases) {
        std::vector<std::string> args = {"logcat", "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = tool(args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(run.exitCode, 0) << what << run.err;
        std::vector<std::string> got = bodies(run.out);
        if (std::find(c.args.begin(), c.args.end(), "thread") != c.args.end()) {
            EXPECT_EQ(got, std::vector<std::string>{"I(" + pad + ":" + pad + ") gamma"}) << run.out;
        } else {
            EXPECT_EQ(got, c.lines) << what << "\n" << run.out;
        }
    }
    // The formats that show the time: threadtime's pid and tid, long's header and blank
    // line, epoch's seconds, usec's six digits, uid in threadtime's columns.
    struct TimeCase {
        std::vector<std::string> args;
        std::string pattern;  // the whole output
    };
    const TimeCase timed[] = {
            {{"-s", "qvC"},
             "--------- beginning of main\n--------- beginning of system\n\\d\\d-\\d\\d "
             "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} " +
                     pad + " " + pad + " I qvC     : gamma\n--------- beginning of crash\n(.{18} " +
                     pad + " " + pad + " F qvC     : (last|words)\n){2}"},
            {{"-b", "main", "-v", "long", "-s", "qvC"},
             "\\[ \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + pad + ":" + pad +
                     " I/qvC      \\]\ngamma\n\n"},
            {{"-b", "main", "-v", "time", "-v", "epoch", "-s", "qvC"},
             " {9}\\d{10}\\.\\d{3} I/qvC     \\(" + pad + "\\): gamma\n"},
            {{"-b", "main", "-v", "usec", "-s", "qvC"},
             "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " + pad + " " + pad +
                     " I qvC     : gamma\n"},
            {{"-b", "main", "-v", "uid", "-s", "qvC"},
             ".{18} " + uid + " " + pad + " " + pad + " I qvC     : gamma\n"},
            {{"-g"},
             "main: ring buffer is 256Kb \\(\\d+ ?[K ]b consumed\\), max entry is 5120b, max "
             "payload is 4068b\nsystem: ring buffer is 256Kb \\(\\d+ ?[K ]b consumed\\), .*\n"
             "crash: ring buffer is 256Kb .*\n"},
            {{"-g", "-b", "crash"}, "crash: ring buffer is 256Kb \\(\\d+ b consumed\\), .*\n"},
    };
    for (const TimeCase& c : timed) {
        std::vector<std::string> args = {"logcat", "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = tool(args);
        EXPECT_EQ(run.exitCode, 0) << c.args.back() << run.err;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.pattern))) << c.pattern << "\n"
                                                                      << run.out;
    }

    // -f FILE writes there (appending), as the platform's logcat.
    const std::string file = sDir + "/saved.log";
    ASSERT_EQ(tool({"logcat", "-d", "-b", "main", "-v", "tag", "-f", file, "-s", "qvC"}).out, "");
    ASSERT_EQ(tool({"logcat", "-d", "-b", "main", "-v", "tag", "-f", file, "-s", "qvC"}).exitCode,
              0);
    EXPECT_EQ(qvhwtest::slurp(file), "I/qvC     : gamma\nI/qvC     : gamma\n");
    // -c empties the buffers; -b names which.
    ASSERT_EQ(tool({"logcat", "-c", "-b", "crash"}).exitCode, 0);
    EXPECT_EQ(tool({"logcat", "-d", "-b", "crash"}).out, "");
    EXPECT_NE(tool({"logcat", "-d", "-b", "main", "-s", "qvA"}).out, "");
    ASSERT_EQ(tool({"logcat", "-c"}).exitCode, 0);
    EXPECT_EQ(tool({"logcat", "-d", "-s", "qvA"}).out, "");
    // A stopped board's folder answers nothing: its files are not a running board's log.
    const std::string stopped = sDir + "/stopped";
    ASSERT_EQ(mkdir(stopped.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((stopped + "/socket").c_str(), 0755), 0);
    std::ofstream(stopped + "/log") << "01-01 00:00:00.000     1     1 I old     : line\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"logcat", "-d"}, {"logcat", "-g"}, {"logcat", "-c"}}) {
        std::vector<std::string> all = {"--device", stopped};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun run = tool(all);
        EXPECT_EQ(run.exitCode, 1) << args[1];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("qvhwctl: logcat: no board runs in " + stopped + ": ", 0), 0u)
                << run.err;
    }
}

// A typed verb names each way a service's answer can fail, and exits 1 (last in the file:
// the service it registers would show in the list above).
TEST_F(Qvhwctl, TypedVerbsNameTheFailedAnswer) {
    // Registered under the name the tool looks up. The thread pool started in SetUpTestSuite
    // serves it too.
    ASSERT_EQ(defaultServiceManager()->addService(String16("radiokey_service"), new BrokenRadioKey),
              OK);
    // Ordered by the layer that fails: no status header, a refused transaction, a header without
    // its result, then frequency 1 to 3 for an exception, a service's own error code and a failed
    // transaction. `listen` appears because its first step is the register call, which is refused,
    // so it ends instead of waiting for events.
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
        // expectRun has compared just the beginning of stderr; full equality rules out a second
        // message or a usage text after the first line.
        EXPECT_EQ(run.err, c.errStart) << "one line, nothing after it";
    }
}

}  // namespace
