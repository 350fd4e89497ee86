// The browser panel's HTTP side (civetweb): the page's files, the event stream, the controls.
#include "Panel.h"

#include <android/log.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Json.h"
#include "ParseNumber.h"

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kTag = "qvhwemu";
// Pages that may follow the board at once; each holds one of the worker threads, and
// kRequestWorkers more serve everything else. A browser follows the board once for all
// its pages of one address (panel's feed.js), so this counts browsers and scripts.
constexpr int kMaxStreams = 64;
constexpr int kRequestWorkers = 8;
// A refused page asks again after this long.
constexpr int kRefusedRetryMs = 2000;
// The timeout answer in serveControl() spells this out as "5 s", so change both together.
constexpr int kControlWaitMs = 5000;
constexpr size_t kMaxControlBody = 4096;
// A page that hears nothing for this long gets a comment line, which also finds a
// reader that has gone.
constexpr int kKeepAliveMs = 15000;
constexpr int kPortsTried = 10;

// The page may reach only its own server: no other origin, no inline code.
constexpr const char* kCommonHeaders =
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
        "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'\r\n"
        "Connection: close\r\n";

struct PageFile {
    const char* path;
    const char* file;
    const char* type;
};
constexpr PageFile kFiles[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/panel.css", "panel.css", "text/css; charset=utf-8"},
        {"/panel.js", "panel.js", "text/javascript; charset=utf-8"},
        {"/feed.js", "feed.js", "text/javascript; charset=utf-8"},
};

const char* statusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The status is returned because civetweb takes a non-zero result as "request handled" and 0 as a
// request to handle it itself.
int reply(mg_connection* conn, int status, const std::string& type, const std::string& body) {
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n", status,
              statusText(status), type.c_str(), body.size(), kCommonHeaders);
    mg_write(conn, body.data(), body.size());
    return status;
}

int replyText(mg_connection* conn, int status, const std::string& text) {
    return reply(conn, status, "text/plain; charset=utf-8",
                 text.empty() || text.back() == '\n' ? text : text + "\n");
}

int onRequest(mg_connection* conn, void* self) {
    return static_cast<PanelServer*>(self)->handle(conn);
}

// The server being started, for civetweb's messages that come without a connection.
std::atomic<PanelServer*> gStarting{nullptr};

// Finds the server through the context's user data, which is the `this` given to mg_start(), and
// falls back to gStarting. Returning 1 tells civetweb that the message has been dealt with, so it
// does not log it too.
int onLog(const mg_connection* conn, const char* message) {
    mg_context* context = conn != nullptr ? mg_get_context(conn) : nullptr;
    void* self = context != nullptr ? mg_get_user_data(context) : nullptr;
    PanelServer* server = self != nullptr ? static_cast<PanelServer*>(self) : gStarting.load();
    if (server != nullptr) server->logMessage(message);
    return 1;
}

}  // namespace

bool isLoopback(const std::string& host) {
    in_addr addr{};
    if (host == "localhost") return true;
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string newPanelInstance() {
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Without the kernel's randomness the time and pid still tell two runs apart.
    if (got < sizeof bytes) {
        unsigned long long mix =
                static_cast<unsigned long long>(
                        std::chrono::system_clock::now().time_since_epoch().count()) ^
                (static_cast<unsigned long long>(getpid()) << 40);
        memcpy(bytes, &mix, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

bool parsePanelAddress(const std::string& spec, PanelAddress* out, std::string* error) {
    PanelAddress address;
    std::string port = spec;
    size_t colon = spec.rfind(':');
    if (colon != std::string::npos) {
        address.host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
    }
    in_addr addr{};
    if (address.host != "localhost" && inet_pton(AF_INET, address.host.c_str(), &addr) != 1) {
        *error = "--panel wants [ADDR:]PORT with ADDR an IPv4 address, not '" + spec + "'";
        return false;
    }
    if (address.host == "localhost") address.host = "127.0.0.1";
    int value = 0;
    if (!parseInteger(port, &value, 0, 65535)) {
        *error = "--panel wants a port from 0 to 65535, not '" + port + "'";
        return false;
    }
    address.port = static_cast<int>(value);
    *out = address;
    return true;
}

PanelServer::PanelServer() = default;

PanelServer::~PanelServer() {
    stop();
}

void PanelServer::logMessage(const char* message) {
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Until start() sets mRunning, each message replaces the one before, so a failed start reports
    // the last one.
    if (!mRunning.load()) mStartError = text;  // why mg_start failed
    __android_log_print(ANDROID_LOG_WARN, kTag, "panel: %s", text.c_str());
}

bool PanelServer::start(const PanelAddress& address, const std::string& pageDir,
                        const std::string& instance, const PanelFeed::Setup& feed, std::string* url,
                        std::string* error) {
    mAddress = address;
    mInstance = instance;
    mPageDir = pageDir;
    if (access((pageDir + "/index.html").c_str(), R_OK) != 0) {
        *error = pageDir + "/index.html: the panel's page is missing";
        return false;
    }
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        *error = std::string("panel: eventfd: ") + strerror(errno);
        return false;
    }
    mg_init_library(0);
    mg_callbacks callbacks{};
    callbacks.log_message = onLog;
    gStarting.store(this);
    const int tries = address.port == 0 ? 1 : kPortsTried;
    const std::string workers = std::to_string(kMaxStreams + kRequestWorkers);
    for (int i = 0; i < tries && mContext == nullptr && address.port + i <= 65535; ++i) {
        std::string listen = address.host + ":" + std::to_string(address.port + i);
        // Bounded by design: a fixed pool of workers, a short queue of accepted sockets
        // (further peers wait in the kernel's backlog), requests of at most 16 KiB with
        // headers, and reads and writes that give up after 3 s.
        const char* options[] = {"listening_ports",
                                 listen.c_str(),
                                 "num_threads",
                                 workers.c_str(),
                                 "connection_queue",
                                 "16",
                                 "listen_backlog",
                                 "16",
                                 "max_request_size",
                                 "16384",
                                 "request_timeout_ms",
                                 "3000",
                                 "enable_keep_alive",
                                 "no",
                                 nullptr};
        mContext = mg_start(&callbacks, this, options);
    }
    gStarting.store(nullptr);
    if (mContext == nullptr) {
        mg_exit_library();
        *error = "the panel cannot listen on " + address.host + ":" + std::to_string(address.port) +
                 (tries > 1 ? " or the next " + std::to_string(tries - 1) + " ports" : "") +
                 (mStartError.empty() ? "" : " (" + mStartError + ")") +
                 ": give another with --panel [ADDR:]PORT";
        return false;
    }
    mg_server_port ports[2];
    int count = mg_get_server_ports(mContext, 2, ports);
    mAddress.port = count > 0 ? ports[0].port : address.port;
    mFeed = std::make_unique<PanelFeed>(feed, [this] {
        { std::lock_guard<std::mutex> lock(mLock); }
        mChanged.notify_all();
    });
    mg_set_request_handler(mContext, "/", onRequest, this);
    mRunning.store(true);
    *url = "http://" + mAddress.host + ":" + std::to_string(mAddress.port) + "/";
    return true;
}

// The order matters. mg_stop() waits for the workers, so they are released first: mStopping ends
// the event loops and the done flags end the waits for controls. The feed and the eventfd, which
// workers use, go only after that join, and the feed is reset with mLock free because its callback
// takes that lock. A second call returns at once, so the destructor may follow an explicit stop().
void PanelServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStopping) return;
        mStopping = true;
        // Workers waiting for the main thread get their answer now.
        for (auto& control : mControls) {
            // The "error: " prefix makes serveControl() answer 400 with the rest of the text.
            control->answer = "error: the board is stopping\n";
            control->done = true;
        }
        mControls.clear();
    }
    mChanged.notify_all();
    if (mContext != nullptr) {
        mg_stop(mContext);  // joins the workers
        mg_exit_library();
    }
    mContext = nullptr;
    mFeed.reset();
    if (mWakeFd >= 0) close(mWakeFd);
    mWakeFd = -1;
}

void PanelServer::publishBoard(const std::string& json) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Unchanged JSON neither raises the version nor wakes a stream, so publishing often costs
        // the pages nothing.
        if (json == mBoard) return;
        mBoard = json;
        ++mBoardVersion;
    }
    mChanged.notify_all();
}

void PanelServer::serveControls(
        const std::function<std::string(const std::vector<std::string>&)>& run) {
    uint64_t count;
    // The count is dropped, since several writes may add up to one wake; the loop below drains the
    // queue instead. Reading before draining matters: a control queued after the last check makes
    // the descriptor readable again, whereas a read at the end could swallow its signal.
    ssize_t ignored = read(mWakeFd, &count, sizeof count);
    (void)ignored;
    for (;;) {
        std::shared_ptr<Control> control;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mControls.empty()) return;
            control = mControls.front();
            mControls.pop_front();
        }
        // Runs without mLock, so requests go on being served meanwhile and `run` may itself lead
        // to publishBoard(), which takes the lock. The shared pointer keeps the control alive even
        // if its worker has timed out and left.
        std::string answer = run(control->args);
        {
            std::lock_guard<std::mutex> lock(mLock);
            control->answer = answer;
            control->done = true;
        }
        mChanged.notify_all();
    }
}

// A loopback panel answers only requests that name it by a loopback host: a page of
// another site that got its name resolved to 127.0.0.1 sends its own name.
bool PanelServer::hostAllowed(const char* host) const {
    if (!isLoopback(mAddress.host)) return true;
    if (host == nullptr) return false;
    std::string name = host;
    if (name.rfind("[::1]", 0) == 0) return true;
    size_t colon = name.rfind(':');
    // Cuts the port off: "localhost:8080" is tested as "localhost", and a name without a colon is
    // tested as it is.
    if (colon != std::string::npos) name.resize(colon);
    return isLoopback(name);
}

int PanelServer::handle(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    const std::string method = info->request_method ? info->request_method : "";
    const std::string path = info->local_uri ? info->local_uri : "";
    if (!hostAllowed(mg_get_header(conn, "Host"))) {
        return replyText(conn, 403, "this panel answers only to its loopback address");
    }
    for (const PageFile& file : kFiles) {
        if (path != file.path) continue;
        if (method != "GET") return replyText(conn, 405, "GET only");
        return serveFile(conn, file.file);
    }
    if (path == "/events" || path == "/state") {
        if (method != "GET") return replyText(conn, 405, "GET only");
        return path == "/events" ? serveEvents(conn) : serveState(conn);
    }
    if (path == "/control") {
        if (method != "POST") return replyText(conn, 405, "POST only");
        return serveControl(conn);
    }
    return replyText(
            conn, 404,
            "no such page: " + path +
                    " (the panel serves /, /panel.css, /panel.js, /feed.js, /events, /state "
                    "and POST /control)");
}

// Read from the tree at each request, so that a change to the page shows on a reload.
int PanelServer::serveFile(mg_connection* conn, const std::string& name) {
    std::ifstream in(mPageDir + "/" + name, std::ios::binary);
    if (!in) return replyText(conn, 404, mPageDir + "/" + name + " is missing");
    std::ostringstream body;
    body << in.rdbuf();
    for (const PageFile& file : kFiles) {
        if (name == file.file) return reply(conn, 200, file.type, body.str());
    }
    return replyText(conn, 404, name);
}

int PanelServer::serveState(mg_connection* conn) {
    std::string board;
    {
        std::lock_guard<std::mutex> lock(mLock);
        board = mBoard.empty() ? "null" : mBoard;
    }
    std::string json = JsonObject()
                               .add("instance", mInstance)
                               .raw("board", board)
                               .raw("feed", mFeed->stateJson())
                               .text();
    return reply(conn, 200, "application/json", json);
}

// A page the panel cannot follow now hears why as a stream of its own, which ends at
// once: EventSource gives up for good on any other answer than a stream, and asks again
// after `retry` when a stream ends.
int PanelServer::serveEvents(mg_connection* conn) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStreams >= kMaxStreams) {
            const std::string why =
                    JsonObject()
                            .add("why", "the panel follows at most " + std::to_string(kMaxStreams) +
                                                " browsers at once: close the "
                                                "panel in another one")
                            .text();
            mg_printf(conn,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s"
                      "\r\nretry: %d\n\nevent: refused\ndata: %s\n\n",
                      kCommonHeaders, kRefusedRetryMs, why.c_str());
            return 200;
        }
        ++mStreams;
    }
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s"
              "\r\nretry: 1000\n\n",
              kCommonHeaders);
    PanelFeed::Cursor cursor;
    cursor.instance = mInstance;
    if (const char* last = mg_get_header(conn, "Last-Event-ID")) PanelFeed::resume(last, &cursor);
    unsigned long long boardSent = 0;
    unsigned long long feedSeen = ~0ULL;
    std::unique_lock<std::mutex> lock(mLock);
    while (!mStopping) {
        std::string out;
        if (mBoardVersion != boardSent && !mBoard.empty()) {
            out += "event: board\ndata: " + mBoard + "\n\n";
            boardSent = mBoardVersion;
        }
        const unsigned long long feedVersion = mFeed->version();
        lock.unlock();
        if (feedVersion != feedSeen) {
            out += mFeed->eventsSince(&cursor);
            feedSeen = feedVersion;
        }
        if (!out.empty() && mg_write(conn, out.data(), out.size()) <= 0) {
            lock.lock();
            break;
        }
        lock.lock();
        bool woke = mChanged.wait_for(lock, std::chrono::milliseconds(kKeepAliveMs), [&] {
            return mStopping || mBoardVersion != boardSent || mFeed->version() != feedSeen;
        });
        if (!woke && !mStopping) {
            lock.unlock();
            bool alive = mg_write(conn, ": keep-alive\n\n", 14) > 0;
            lock.lock();
            if (!alive) break;
        }
    }
    --mStreams;
    return 200;
}

// POST /control, a form body "arg=leds&arg=unplug&arg=get_color": the arguments of
// `qvhwctl sim`. The page sends X-Qvhw-Panel, which no other site's page can send here
// without the preflight this server never grants, with the instance it was drawn from:
// a page left open on a board that stopped cannot drive the one now at its address.
int PanelServer::serveControl(mg_connection* conn) {
    const char* marker = mg_get_header(conn, "X-Qvhw-Panel");
    if (marker == nullptr) {
        return replyText(conn, 403,
                         "controls need the X-Qvhw-Panel header that the page sends, naming "
                         "the board's instance (\"instance\" in /state)");
    }
    if (marker != mInstance) {
        return replyText(conn, 409,
                         "this panel is board instance " + mInstance + ", not the page's " +
                                 marker + ": reload the page to follow this board");
    }
    std::string body;
    char buf[1024];
    int n;
    while (body.size() <= kMaxControlBody && (n = mg_read(conn, buf, sizeof buf)) > 0) {
        body.append(buf, static_cast<size_t>(n));
    }
    if (body.size() > kMaxControlBody) {
        return replyText(conn, 413,
                         "a control is at most " + std::to_string(kMaxControlBody) + " bytes");
    }
    auto control = std::make_shared<Control>();
    for (size_t i = 0;; ++i) {
        char value[kMaxControlBody + 1];
        int length = mg_get_var2(body.data(), body.size(), "arg", value, sizeof value, i);
        if (length < 0) break;
        control->args.emplace_back(value, static_cast<size_t>(length));
    }
    if (control->args.empty()) {
        return replyText(conn, 400, "a control needs arguments: arg=NAME&arg=ARG...");
    }
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (mStopping) return replyText(conn, 503, "the board is stopping");
        mControls.push_back(control);
        uint64_t one = 1;
        ssize_t ignored = write(mWakeFd, &one, sizeof one);
        (void)ignored;
        bool done = mChanged.wait_for(lock, std::chrono::milliseconds(kControlWaitMs),
                                      [&] { return control->done; });
        if (!done) {
            for (auto it = mControls.begin(); it != mControls.end(); ++it) {
                if (*it == control) {
                    mControls.erase(it);
                    break;
                }
            }
            return replyText(conn, 503, "the board did not take the control within 5 s");
        }
    }
    if (control->answer.rfind("error: ", 0) == 0) {
        return replyText(conn, 400, control->answer.substr(7));
    }
    return replyText(conn, 200, control->answer);
}

}  // namespace emu
}  // namespace qvhw
