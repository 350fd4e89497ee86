// End to end: a hostile adb peer. Whatever a connection sends, adbd closes that connection
// alone: the board owner's client goes on working, and adbd's descriptors and the
// commands it started come back to what they were.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Adb.h"
#include "Board.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;

const uint32_t kVersion = 0x01000001;
const uint32_t kMaxPayload = 256 * 1024;

const AdbClient& owner() {
    static AdbClient client;
    return client;
}

// A header as the test wants it, its magic and checksum included.
std::string header(uint32_t command, uint32_t length, uint32_t sum, uint32_t magic) {
    std::string h;
    for (uint32_t w : {command, 0u, 0u, length, sum, magic}) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>(w >> (8 * i) & 0xff);
    }
    return h;
}

class AdbAttack : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        sBoard = new Board();
        sStarted =
                sBoard->start({"com.qv.shell.IShellService"}, {"--adb-key", owner().publicKey()});
    }
    static void TearDownTestSuite() {
        delete sBoard;
        sBoard = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sStarted);
        ASSERT_TRUE(client.connect(adbAddress(board())));
        // The owner's connection is up and idle: what adbd holds for it is the baseline.
        ASSERT_EQ("ok\n", client.shell("echo ok").out);
        baseline = adbdDescriptors(board());
        ASSERT_GT(baseline, 0);
    }
    // The attack is over: the owner's client still works, and adbd is back where it was.
    void expectRecovered(const char* what) {
        EXPECT_EQ("ok\n", client.shell("echo ok").out) << what;
        long now = 0;
        EXPECT_TRUE(
                qvhwtest::waitUntil([&] { return (now = adbdDescriptors(board())) == baseline; },
                                    std::chrono::seconds(20)))
                << what << ": adbd holds " << now << " descriptors, " << baseline << " before";
        EXPECT_TRUE(
                qvhwtest::waitUntil([&] { return boardProcesses(board().runDir(), "cat").empty(); },
                                    std::chrono::seconds(20)))
                << what << ": the commands of its streams live on";
    }
    Board& board() { return *sBoard; }
    int port() { return adbPort(board()); }
    std::string ownerKey() { return owner().privateKey(); }

    AdbClient client{&owner()};
    long baseline = 0;
    static inline Board* sBoard = nullptr;
    static inline testing::AssertionResult sStarted = testing::AssertionFailure();
};

TEST_F(AdbAttack, MalformedPacketsCloseTheirConnection) {
    const std::string cnxnPayload("host::\0", 7);
    uint32_t sum = 0;
    for (unsigned char c : cnxnPayload) sum += c;
    const uint32_t cnxn = kCnxn;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
            {"bad magic", header(cnxn, 0, 0, 0x12345678)},
            {"bad checksum", header(cnxn, 7, sum + 1, ~cnxn) + cnxnPayload},
            // Refused from the header alone: the 1 MiB is never awaited.
            {"payload over the maximum before the handshake", header(cnxn, 1 << 20, 0, ~cnxn)},
            {"a command the protocol does not have", header(0x4b4f4f4c, 0, 0, ~0x4b4f4f4cu)},
            {"an OPEN before the handshake",
             adbPacket(kOpen, 1, 0, std::string("shell:echo ran\0", 15))},
            {"a WRTE before the handshake", adbPacket(kWrte, 1, 1, "x")},
    };
    for (const auto& c : cases) {
        RawAdb raw(port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.sendBytes(c.bytes)) << c.what;
        EXPECT_TRUE(raw.closedWithin(10000)) << c.what;
    }
    // A client that completes CNXN but opens a stream instead of authenticating.
    {
        RawAdb raw(port());
        raw.sendPacket(kCnxn, kVersion, kMaxPayload, cnxnPayload);
        uint32_t command = 0, a0 = 0, a1 = 0;
        std::string payload;
        ASSERT_TRUE(raw.readPacket(&command, &a0, &a1, &payload));
        EXPECT_EQ(kAuth, command);
        raw.sendPacket(kOpen, 1, 0, std::string("shell:echo ran\0", 15));
        EXPECT_FALSE(raw.readPacket(&command, &a0, &a1, &payload, 2000) && command == kOkay);
        EXPECT_TRUE(raw.closedWithin(10000)) << "OPEN after CNXN, before AUTH";
    }
    expectRecovered("malformed packets");
}

TEST_F(AdbAttack, AuthenticatedClientBreakingTheProtocolIsClosed) {
    const struct {
        const char* what;
        // After the handshake, with a stream open (the device's id in `local`).
        std::function<std::string(uint32_t local)> bytes;
    } cases[] = {
            {"payload over the negotiated maximum",
             [](uint32_t local) {
                 return header(kWrte, kMaxPayload + 1, 0, ~kWrte) + std::string(4096, 'x');
             }},
            {"a second WRTE before the first one's OKAY",
             [](uint32_t local) {
                 return adbPacket(kWrte, 1, local, "a") + adbPacket(kWrte, 1, local, "b");
             }},
            {"a second CNXN", [](uint32_t) { return adbPacket(kCnxn, kVersion, kMaxPayload, ""); }},
    };
    for (const auto& c : cases) {
        RawAdb raw(port());
        ASSERT_TRUE(raw.authenticate(ownerKey())) << c.what;
        raw.sendPacket(kOpen, 1, 0, std::string("shell:cat\0", 10));
        uint32_t command = 0, local = 0, remote = 0;
        std::string payload;
        ASSERT_TRUE(raw.readPacket(&command, &local, &remote, &payload)) << c.what;
        ASSERT_EQ(kOkay, command) << c.what;
        raw.sendBytes(c.bytes(local));
        EXPECT_TRUE(raw.closedWithin(10000)) << c.what;
    }
    expectRecovered("protocol faults");
}

TEST_F(AdbAttack, AFloodOfStreamsClosesThatConnection) {
    RawAdb raw(port());
    ASSERT_TRUE(raw.authenticate(ownerKey()));
    std::string flood;
    for (uint32_t id = 1; id <= 200; ++id) {
        flood += adbPacket(kOpen, id, 0, std::string("shell:cat\0", 10));
    }
    raw.sendBytes(flood);
    EXPECT_TRUE(raw.closedWithin(20000));
    EXPECT_TRUE(board().waitForLog("streams open at once")) << board().diagnostics();
    expectRecovered("a flood of streams");
}

TEST_F(AdbAttack, AClientThatStopsReadingIsClosed) {
    RawAdb raw(port(), 4096);
    ASSERT_TRUE(raw.authenticate(ownerKey()));
    // Streams that each may send one packet of 256 KiB before the client's OKAY: together
    // more than the kernel's buffers hold for a client that reads nothing.
    std::string opens;
    for (uint32_t id = 1; id <= 30; ++id) {
        opens += adbPacket(kOpen, id, 0, std::string("exec:cat /dev/zero\0", 19));
    }
    raw.sendBytes(opens);
    // Meanwhile the owner's client is served.
    EXPECT_EQ("ok\n", client.shell("echo ok").out);
    EXPECT_TRUE(board().waitForLog("the client stopped reading", 40000)) << board().diagnostics();
    EXPECT_TRUE(raw.closedWithin(20000));
    expectRecovered("a client that stopped reading");
}

TEST_F(AdbAttack, ClientsThatNeverAuthenticateCannotKeepTheOwnerOut) {
    std::vector<std::unique_ptr<RawAdb>> idle;
    for (int i = 0; i < 80; ++i) {
        idle.push_back(std::make_unique<RawAdb>(port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The owner's second client connects and is served while they wait.
    AdbClient second(&owner());
    EXPECT_TRUE(second.connect(adbAddress(board())));
    EXPECT_EQ("ok\n", second.shell("echo ok").out);
    idle.clear();
    second.adb({"disconnect", second.serial()});
    expectRecovered("idle connections");
}

}  // namespace
