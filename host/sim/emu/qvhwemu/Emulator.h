// One board instance: bring-up, the main loop and the teardown of everything it started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BoardFiles.h"
#include "Control.h"
#include "DriverModel.h"
#include "LiveView.h"
#include "NodeFs.h"
#include "Panel.h"
#include "Process.h"
#include "StopWatch.h"

namespace qvhw {
namespace emu {

struct Options {
    std::string boardDir;
    std::string runDir;    // "" for a fresh temp folder
    std::string timeRate;  // "" for real time, else the faketime factor ("10")
    std::string buildDir;  // the build tree (bin/qvhwd, bin/servicemanager, lib/)
    std::string panel;     // "" for no browser panel, else its [ADDR:]PORT (Panel.h)
    std::string pageDir;   // the panel's page files (host/sim/emu/panel)
};

class Emulator {
  public:
    explicit Emulator(const Options& options);
    ~Emulator();

    // Brings the board up, serves until SIGINT/SIGTERM/SIGHUP (from signalFd) or until
    // a board process ends, then tears down. Answers the process exit code.
    int run(int signalFd);

  private:
    bool bringUp(std::string* error);
    bool startLogd(std::string* error);
    bool startServiceManager(std::string* error);
    bool openUart(std::string* error);
    bool createModels(std::string* error);
    bool startDaemon(std::string* error);
    // Serves until a stop; answers false when a board process ended on its own.
    bool serve();
    void teardown(const std::string& why);

    void pumpOutput(Child* child, bool drain);
    void logLine(const std::string& tag, pid_t pid, const std::string& text);
    std::string control(const std::vector<std::string>& args);
    void drawPanel();
    pid_t daemonBoardPid();
    // Stops qvhwd alone (SIGTERM) and waits up to graceMs for its sandbox to end with it.
    void stopDaemonFirst(int graceMs);
    std::vector<std::string> logTail(size_t count);
    // The browser panel (EmulatorPanel.cpp): started once the board is up.
    bool startPanel(std::string* error);
    void publishPanel();

    Options mOptions;
    BoardFiles mBoard;
    std::string mRunDir;
    bool mTemporary = false;
    InstanceLock mLock;  // held on the run dir until the teardown has finished
    bool mRunDirReady = false;
    LiveView mView;
    NodeFs mNodes;
    ModelList mModels;
    Child mServiceManager, mDaemon, mLogd;
    ControlServer mControl;
    int mUartMaster = -1, mUartSlave = -1;
    std::string mUartSlavePath;
    std::string mNodesMount;
    long long mStartedMs = 0;
    pid_t mDaemonBoardPid = 0;  // qvhwd's pid inside the sandbox, once seen
    pid_t mDaemonHostPid = 0;   // the same process's pid on the host
    long long mLastPidScanMs = 0;
    bool mTornDown = false;
    std::unique_ptr<StopWatch> mWatch;
    std::unique_ptr<PanelServer> mPanel;
};

}  // namespace emu
}  // namespace qvhw
