// The shell service across processes: callers of several user ids run command lines through
// the registered service and get the captured output back.
#include <binder/HostTesting.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "binder/tests/TestInstance.h"
#include "shell/ShellService.h"

namespace {

// What ShellClient printed.
struct Reply {
    int status = 1;  // never a real status_t value of a reply
    int exception = 0;
    int result = 0;
    int count = -1;
    std::vector<std::string> output;
    int left = -1;  // bytes after the vector
};

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

Reply parse(const std::string& text) {
    Reply r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "status") r.status = std::stoi(value);
        if (key == "exception") r.exception = std::stoi(value);
        if (key == "result") r.result = std::stoi(value);
        if (key == "count") r.count = std::stoi(value);
        if (key == "output") r.output.push_back(unhex(value));
        if (key == "left") r.left = std::stoi(value);
    }
    return r;
}

// This process hosts the service.
class ShellService : public testing::Test {
  protected:
    // The service is registered once, by shell_module as the daemon does.
    static void SetUpTestSuite() {
        sInstance = &qvhwtest::sharedInstance();
        static bool registered = false;
        if (!sInstance->up() || registered) return;
        registered = true;
        android::ProcessState::self();
        shell_module();
        android::ProcessState::self()->startThreadPool();
    }
    void SetUp() override {
        ASSERT_EQ(0u, geteuid()) << "the callers run as other users: run the tests as root";
        ASSERT_TRUE(sInstance->up());
    }

    static std::unique_ptr<qvhwtest::Peer> start(const std::string& command, int uid) {
        return std::make_unique<qvhwtest::Peer>(
                std::vector<std::string>{QVHW_SHELL_CLIENT, command}, uid, uid);
    }
    static Reply call(const std::string& command, int uid = 0) {
        auto peer = start(command, uid);
        std::string out;
        EXPECT_EQ(0, peer->wait(&out)) << out;
        return parse(out);
    }
    static std::string path(const char* name) { return sInstance->dir() + "/" + name; }
    static bool exists(const std::string& file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }

    static qvhwtest::TestInstance* sInstance;
};
qvhwtest::TestInstance* ShellService::sInstance = nullptr;

struct Case {
    const char* name;
    int uid;
    std::string command;
    int result;
    std::string output;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ShellServiceCommand : public ShellService, public testing::WithParamInterface<Case> {};

const std::string kA1022(1022, 'a');
const std::string kA1023(1023, 'a');
std::string repeated(int n) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a";
}

TEST_P(ShellServiceCommand, ReplyCarriesOneOutputString) {
    const Case& c = GetParam();
    const Reply r = call(c.command, c.uid);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.exception);
    EXPECT_EQ(c.result, r.result);
    ASSERT_EQ(1, r.count);
    EXPECT_EQ(c.output, r.output.at(0));
    EXPECT_EQ(0, r.left);
}

INSTANTIATE_TEST_SUITE_P(
        Callers, ShellServiceCommand,
        testing::Values(
                Case{"RootServed", 0, "echo hi", 0, "hi\n"},
                Case{"SystemServed", 1000, "echo hi", 0, "hi\n"},
                Case{"NoOutputGivesEmptyString", 0, "true", 0, ""},
                Case{"ExitStatusIsResult", 0, "echo x; exit 3", 3, "x\n"},
                // A signal shows as the shell shows it in $?: 128 + the signal number.
                Case{"KilledBySignal", 0, "kill -9 $$", 128 + 9, ""},
                Case{"Output1023Whole", 0, repeated(1023), 0, kA1023},
                Case{"Output1024Cut", 0, repeated(1024), 0, kA1023},
                Case{"Output1500Cut", 0, repeated(1500), 0, kA1023},
                // The rest of an endless output goes with the pipe; the writer dies of SIGPIPE.
                Case{"EndlessOutputCut", 0, "while :; do printf a; done", 128 + 13, kA1023},
                Case{"ZeroByteEndsText", 0, "printf 'ab\\000cd'", 0, "ab"},
                Case{"StandardErrorNotReturned", 0, "echo out; echo err >&2", 0, "out\n"},
                Case{"Utf8Kept", 0, "printf 'caf\\303\\251'", 0, "caf\xc3\xa9"},
                // The cut falls inside a two-byte character: the character is dropped, not
                // the whole text.
                Case{"Utf8CharacterCutAtLimit", 0, repeated(1022) + "; printf '\\303\\251b'", 0,
                     kA1022}),
        [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST_F(ShellService, OtherUsersRefusedWithoutRunning) {
    for (int uid : {2000, 1001, 10000}) {
        SCOPED_TRACE(uid);
        const std::string marker = path("ran");
        const Reply r = call("touch " + marker, uid);
        EXPECT_EQ(-1, r.status);  // PERMISSION_DENIED, with no reply
        EXPECT_EQ(-1, r.count);
        EXPECT_FALSE(exists(marker));
    }
    EXPECT_NE(std::string::npos,
              sInstance->log().find("ShellService: execute command permission denied"))
            << sInstance->log();

    // The same command from root does run, and the lock was given back by the refusals.
    const Reply r = call("touch " + path("ran"), 0);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(exists(path("ran")));
}

TEST_F(ShellService, RegistrationLogged) {
    EXPECT_NE(std::string::npos, sInstance->log().find("ShellService: instantiate....."))
            << sInstance->log();
}

// Who may run a command, called in this process with each caller's identity: only root
// and system, and a refusal runs nothing and answers no reply.
TEST(ShellServiceCallers, OnlyRootAndSystemRun) {
    const struct {
        uid_t uid;
        android::status_t status;
    } cases[] = {{0, android::OK},
                 {1000, android::OK},
                 {1001, android::PERMISSION_DENIED},
                 {2000, android::PERMISSION_DENIED},
                 {9999, android::PERMISSION_DENIED},
                 {10000, android::PERMISSION_DENIED},
                 {100000, android::PERMISSION_DENIED},  // root of another user
                 {101000, android::PERMISSION_DENIED}};
    android::sp<com::qv::shell::ShellService> service = new com::qv::shell::ShellService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        android::Parcel data, reply;
        data.writeInterfaceToken(com::qv::shell::IShellService::descriptor);
        data.writeString16(android::String16("echo ran"));
        android::status_t err;
        {
            android::hostbinder::ScopedCallingIdentity caller(c.uid, 4242);
            err = service->transact(1, data, &reply);
        }
        EXPECT_EQ(err, c.status);
        if (c.status != android::OK) {
            EXPECT_EQ(reply.dataSize(), 0u);
            continue;
        }
        reply.setDataPosition(0);
        EXPECT_EQ(reply.readExceptionCode(), 0);
        EXPECT_EQ(reply.readInt32(), 0);  // the command's exit status
        std::vector<android::String16> output;
        ASSERT_EQ(reply.readString16Vector(&output), android::OK);
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(android::String8(output[0]).string(), std::string("ran\n"));
    }
}

// A refused caller is answered at once while another caller's command holds the lock:
// refused callers queued behind a long command would each hold a binder thread.
TEST(ShellServiceCallers, ARefusedCallerNeverWaitsForARunningCommand) {
    char dir[] = "/tmp/qvhw-shell-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string started = std::string(dir) + "/started";
    const std::string fifo = std::string(dir) + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    android::sp<com::qv::shell::ShellService> service = new com::qv::shell::ShellService();
    auto transact = [&](uid_t uid, const std::string& command) {
        android::Parcel data, reply;
        data.writeInterfaceToken(com::qv::shell::IShellService::descriptor);
        data.writeString16(android::String16(command.c_str()));
        android::hostbinder::ScopedCallingIdentity caller(uid, 4242);
        return service->transact(1, data, &reply);
    };

    // Runs until the test opens the FIFO's other end.
    android::status_t held = android::UNKNOWN_ERROR;
    std::thread running([&] { held = transact(0, "touch " + started + "; cat " + fifo); });
    ASSERT_TRUE(qvhwtest::waitUntil([&] { return access(started.c_str(), F_OK) == 0; }));
    std::atomic<bool> answered{false};
    android::status_t refused = android::UNKNOWN_ERROR;
    std::thread refusedCaller([&] {
        refused = transact(2000, "echo no");
        answered = true;
    });
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return answered.load(); }))
            << "the refused caller waits for the running command";
    close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // lets the command end
    running.join();
    refusedCaller.join();
    EXPECT_EQ(refused, android::PERMISSION_DENIED);
    EXPECT_EQ(held, android::OK);
    unlink(started.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

// The second caller's command starts only after the first one's has ended.
TEST_F(ShellService, OverlappingCallsRunOneAfterOther) {
    const std::string file = path("order");
    auto command = [&](const char* who) {
        return std::string("echo start ") + who + " >> " + file + "; sleep 0.3; echo end " + who +
               " >> " + file;
    };
    auto first = start(command("A"), 0);
    auto second = start(command("B"), 1000);
    EXPECT_EQ(0, first->wait());
    EXPECT_EQ(0, second->wait());

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(4u, lines.size());
    const std::string one = lines[0].substr(6);  // after "start "
    EXPECT_EQ("end " + one, lines[1]);
    EXPECT_EQ(lines[2].substr(0, 6), "start ");
    EXPECT_EQ("end " + lines[2].substr(6), lines[3]);
    EXPECT_NE(one, lines[2].substr(6));
}

}  // namespace

// This process serves the shell service on binder pool threads that, as in the daemon,
// are never joined. Stopping the instance's service manager wakes them (the link to it
// hangs up); they must be done with that before exit() runs the static destructors (the
// interface descriptor among them), which they may touch. So the instance goes first,
// the process waits until its proxy of the service manager is dead, and then leaves
// through exit(), where LeakSanitizer looks for leaks as in every other test program.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    qvhwtest::TestInstance* instance = qvhwtest::sharedInstanceSlot();
    if (instance == nullptr || !instance->up()) return result;  // listing, or no instance
    android::sp<android::IBinder> manager =
            android::IInterface::asBinder(android::defaultServiceManager());
    qvhwtest::removeSharedInstance();
    if (!qvhwtest::waitUntil([&] { return !manager->isBinderAlive(); }, std::chrono::seconds(10))) {
        fprintf(stderr, "the service manager was not seen to end\n");
        return 1;
    }
    return result;
}
