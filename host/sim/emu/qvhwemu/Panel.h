// The browser panel: one page and its live updates (server-sent events) served from qvhwemu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardFiles.h"
#include "Control.h"
#include "ModelView.h"
#include "PanelFeed.h"

struct mg_connection;
struct mg_context;

namespace qvhw {
namespace emu {

struct PanelAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// "[ADDR:]PORT" (ADDR an IPv4 address or "localhost"; PORT 0 lets the kernel choose).
bool parsePanelAddress(const std::string& spec, PanelAddress* out, std::string* error);
bool isLoopback(const std::string& host);
// A new board run's name: 16 random hex digits.
std::string newPanelInstance();

// Threads: civetweb's workers serve requests; the feed thread follows the log and the
// trace; everything that touches a model runs on qvhwemu's main thread, which publishes
// the board's state (publishBoard) and runs the page's controls (serveControls) when
// wakeFd() is readable. A worker waits for a control's answer at most kControlWaitMs.
// The board's state for the page, built on the main thread: the board, each model's
// snapshot as its view renders it (text, panel object, start-up line), the display id the
// board's hardware-id lines give.
struct PanelBoardInfo {
    std::string instance;       // this run of the board (PanelServer::start)
    long long startedAtMs = 0;  // wall clock (ms since the epoch) of the board's start
    std::string timeRate;       // "" for real time
    std::string runDir;
    std::string adb;  // adbd's address, "127.0.0.1:PORT"
    StateTexts* texts = nullptr;  // the models' texts kept per version (null: made anew)
};
std::string panelBoardJson(const BoardFiles& board, const ModelList& models,
                           const PanelBoardInfo& info);

class PanelServer {
  public:
    PanelServer();
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    // Listens on the address, or on one of the next nine ports when that one is taken
    // (a fixed port given as 0 is the kernel's choice). *url: the page's address.
    // `instance` names this board's run: the pages and controls carry it.
    bool start(const PanelAddress& address, const std::string& pageDir, const std::string& instance,
               const PanelFeed::Setup& feed, std::string* url, std::string* error);
    void stop();

    int wakeFd() const { return mWakeFd; }
    const std::string& instance() const { return mInstance; }
    void setSandboxPid(pid_t pid) {
        if (mFeed) mFeed->setSandboxPid(pid);
    }
    // Runs every control waiting for the main thread through `run`.
    void serveControls(const std::function<std::string(const std::vector<std::string>&)>& run);
    // The board's state as JSON; pushed to the pages when it changed.
    void publishBoard(const std::string& json);

    // Civetweb's entry points (C callbacks).
    int handle(mg_connection* conn);
    void logMessage(const char* message);

  private:
    struct Control {
        std::vector<std::string> args;
        std::string answer;
        bool done = false;
    };

    int serveEvents(mg_connection* conn);
    int serveControl(mg_connection* conn);
    int serveFile(mg_connection* conn, const std::string& name);
    int serveState(mg_connection* conn);
    bool hostAllowed(const char* host) const;

    PanelAddress mAddress;
    std::string mPageDir;
    std::string mInstance;
    mg_context* mContext = nullptr;
    int mWakeFd = -1;
    std::string mStartError;
    std::atomic<bool> mRunning{false};

    std::mutex mLock;
    std::condition_variable mChanged;  // board, feed or stop; and control answers
    bool mStopping = false;
    std::string mBoard;
    unsigned long long mBoardVersion = 0;
    int mStreams = 0;
    std::deque<std::shared_ptr<Control>> mControls;
    std::unique_ptr<PanelFeed> mFeed;
};

}  // namespace emu
}  // namespace qvhw
