#include "Adb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "WaitUntil.h"

namespace fs = std::filesystem;

namespace qvhw {
namespace e2e {
namespace {

constexpr const char* kAdb = "/usr/bin/adb";

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

uint32_t word(const char* at) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The state `adb devices` gives SERIAL ("device", "unauthorized", "offline"), "" if none.
std::string stateOf(const std::string& devices, const std::string& serial) {
    const size_t at = devices.find(serial + "\t");
    if (at == std::string::npos) return "";
    const size_t from = at + serial.size() + 1;
    return devices.substr(from, devices.find('\n', from) - from);
}

}  // namespace

std::string adbAddress(const Board& board) {
    return trimmed(readFile(board.runDir() + "/adb.address"));
}

int adbPort(const Board& board) {
    const std::string address = adbAddress(board);
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
}

AdbClient::AdbClient(const AdbClient* sameKeyAs) : mPort(freePort()) {
    fs::create_directories(home() + "/.android");
    if (sameKeyAs != nullptr) {
        fs::copy_file(sameKeyAs->privateKey(), privateKey());
        fs::copy_file(sameKeyAs->publicKey(), publicKey());
    } else {
        run({kAdb, "keygen", privateKey()}, {{"HOME", home()}});
    }
}

AdbClient::~AdbClient() {
    run({kAdb, "-P", std::to_string(mPort), "kill-server"}, {{"HOME", home()}}, 10000);
}

std::vector<std::string> AdbClient::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kAdb, "-P", std::to_string(mPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> AdbClient::environment() const {
    // The server's log (TMPDIR/adb.UID.log) stays with this client too.
    return {"HOME=" + home(), "TMPDIR=" + home(), "PATH=/usr/bin:/bin"};
}

Result AdbClient::adb(const std::vector<std::string>& args, int timeoutMs) const {
    return run(command(args), {{"HOME", home()}, {"TMPDIR", home()}}, timeoutMs);
}

Result AdbClient::device(const std::vector<std::string>& args, int timeoutMs) const {
    std::vector<std::string> all = {"-s", mSerial};
    all.insert(all.end(), args.begin(), args.end());
    return adb(all, timeoutMs);
}

testing::AssertionResult AdbClient::connect(const std::string& address, const std::string& want,
                                            int timeoutMs) {
    mSerial = address;
    const Result r = adb({"connect", address}, timeoutMs);
    std::string state;
    const bool reached = qvhwtest::waitUntil(
            [&] {
                state = stateOf(adb({"devices"}, 5000).out, address);
                return state == want;
            },
            std::chrono::milliseconds(timeoutMs));
    if (reached) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "adb connect " << address << ": " << r.out << r.err << "get-state: '" << state
           << "', wanted '" << want << "'\n"
           << adb({"devices", "-l"}).out
           << readFile(home() + "/adb." + std::to_string(getuid()) + ".log");
}

bool AdbClient::connect(const std::string& address, std::string* why) {
    const testing::AssertionResult reached = connect(address);
    if (!reached) *why = reached.message();
    return reached;
}

std::string adbPacket(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload) {
    uint32_t sum = 0;
    for (unsigned char c : payload) sum += c;
    const uint32_t words[6] = {
            command, arg0, arg1, static_cast<uint32_t>(payload.size()), sum, command ^ 0xffffffffu};
    std::string out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i) & 0xff);
    }
    return out + payload;
}

RawAdb::RawAdb(int port, int receiveBuffer) {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(mFd);
        mFd = -1;
    }
}

RawAdb::~RawAdb() {
    if (mFd >= 0) close(mFd);
}

bool RawAdb::sendBytes(const std::string& bytes) {
    return send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool RawAdb::sendPacket(uint32_t command, uint32_t arg0, uint32_t arg1,
                        const std::string& payload) {
    return sendBytes(adbPacket(command, arg0, arg1, payload));
}

bool RawAdb::readPacket(uint32_t* command, uint32_t* arg0, uint32_t* arg1, std::string* payload,
                        int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (mIn.size() >= 24) {
            const uint32_t length = word(mIn.data() + 12);
            if (mIn.size() >= 24 + length) {
                *command = word(mIn.data());
                *arg0 = word(mIn.data() + 4);
                *arg1 = word(mIn.data() + 8);
                *payload = mIn.substr(24, length);
                mIn.erase(0, 24 + length);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        pollfd p{mFd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(mFd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        mIn.append(buf, static_cast<size_t>(n));
    }
}

testing::AssertionResult RawAdb::authenticate(const std::string& keyPath) {
    if (!sendPacket(kCnxn, 0x01000001, 256 * 1024, std::string("host::\0", 7))) {
        return testing::AssertionFailure() << "cannot send CNXN";
    }
    uint32_t command = 0, a0 = 0, a1 = 0;
    std::string token;
    if (!readPacket(&command, &a0, &a1, &token) || command != kAuth || a0 != 1) {
        return testing::AssertionFailure() << "no AUTH token";
    }
    FILE* f = fopen(keyPath.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    std::string signature(512, '\0');
    size_t length = signature.size();
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const bool signedOk =
            ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                          reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!signedOk) return testing::AssertionFailure() << "cannot sign with " << keyPath;
    signature.resize(length);
    sendPacket(kAuth, 2, 0, signature);
    std::string banner;
    if (!readPacket(&command, &a0, &a1, &banner) || command != kCnxn) {
        return testing::AssertionFailure() << "no CNXN after the signature";
    }
    return testing::AssertionSuccess();
}

bool RawAdb::closedWithin(int timeoutMs) {
    return qvhwtest::waitUntil(
            [&] {
                char buf[65536];
                for (;;) {
                    const ssize_t n = recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
                    if (n < 0) return false;
                }
            },
            std::chrono::milliseconds(timeoutMs));
}

long adbdDescriptors(const Board& board) {
    long total = 0;
    for (pid_t pid : boardProcesses(board.runDir(), "adbd")) {
        const long n = descriptors(pid);
        if (n > 0) total += n;
    }
    return total;
}

}  // namespace e2e
}  // namespace qvhw
