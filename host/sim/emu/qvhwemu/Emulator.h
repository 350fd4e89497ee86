// One board instance: bring-up, the main loop and the teardown of everything it started.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BoardFiles.h"
#include "BoardList.h"
#include "BoardUserNs.h"
#include "BootWatch.h"
#include "Control.h"
#include "DriverModel.h"
#include "LiveView.h"
#include "ModelView.h"
#include "NodeFs.h"
#include "Panel.h"
#include "Process.h"
#include "StopWatch.h"
#include "Supervisor.h"

namespace qvhw {
namespace emu {

struct Options {
    std::string boardDir;
    std::string runDir;    // "" for a fresh temp folder
    std::string timeRate;  // "" for real time, else the faketime factor ("10")
    std::string buildDir;  // the build tree (bin/qvhwd, bin/servicemanager, lib/)
    std::string panel;     // "" for no browser panel, else its [ADDR:]PORT (Panel.h)
    std::string pageDir;   // the panel's page files (host/sim/emu/panel)
    std::string adb = "127.0.0.1:0";  // adbd's [ADDR:]PORT (AdbPort.cpp)
    std::string adbKey;               // the key adbd trusts; "" for ~/.android/adbkey.pub
};

// The process of one service of the board's init, the one running or the last one.
struct ServiceProcess {
    Child child;
    bool sandboxed =
            false;       // runs in the board's sandbox (else on the host, as the service manager)
    std::string comm;    // its binary's name as /proc/PID/comm shows it
    pid_t boardPid = 0;  // its pid inside the sandbox, once seen
    pid_t hostPid = 0;   // the same process's pid on the host
    long long lastScanMs = 0;
};

class Emulator {
  public:
    explicit Emulator(const Options& options);
    ~Emulator();

    // Brings the board up, serves until SIGINT/SIGTERM/SIGHUP (from signalFd) or until
    // a critical service's crashes reboot it, then tears down. Answers the exit code.
    int run(int signalFd);

  private:
    bool bringUp(std::string* error);
    bool giveBoardOwners(std::string* error);
    // adbd's listening socket and the key it trusts (AdbPort.cpp).
    bool openAdbPort(std::string* error);
    bool createModels(std::string* error);
    // Serves until a stop; answers false when the board rebooted.
    bool serve();
    void teardown(const std::string& why);

    // The board's init (BoardInit.cpp): its .rc files, how each service runs on this
    // host, the processes' ends, ctl.* properties and the services' stop at teardown.
    bool loadInit(std::string* error);
    bool bootServices(std::string* error);
    bool checkSandbox(std::string* error);
    bool startService(const init::ServiceDef& def, std::string* error);
    bool sandboxCommand(const init::ServiceDef& def, std::vector<std::string>* args,
                        std::string* error);
    void killService(const init::ServiceDef& def);
    void reapServices();
    void serveControlProperties();
    void servePowerControl();
    void setServiceState(const std::string& name, const std::string& state);
    void rebootBoard(const std::string& why);
    // Restarts asked from outside, through init (BoardReboot.cpp): `sim init VERB NAME`,
    // `sim reboot`, and the reboot itself, which serve() runs once the answer is sent.
    std::string initControl(const std::vector<std::string>& args);
    std::string askReboot(const std::vector<std::string>& args);
    bool rebootInPlace(std::string* error);
    void stopServices();
    // Stops a sandboxed service alone (SIGTERM) and waits up to graceMs for its sandbox
    // to end with it.
    void stopSandboxedFirst(ServiceProcess* p, int graceMs);
    pid_t boardPid(ServiceProcess* p);
    ServiceProcess* processOf(const Child* child);

    void pumpOutput(Child* child, bool drain);
    void logLine(const std::string& tag, pid_t pid, const std::string& text);
    std::string control(const std::vector<std::string>& args);
    // `boot` on the control socket: "booted", or "booting: " and what start-up waits for.
    std::string bootStatus();
    void drawPanel();
    std::vector<std::string> logTail(size_t count);
    // The browser panel (EmulatorPanel.cpp): started once the board is up.
    bool startPanel(std::string* error);
    void publishPanel();
    // This board in the list of the build's running boards (BoardList.h), with its panel.
    void listBoard();
    std::string boardsFolder() const;

    Options mOptions;
    BoardFiles mBoard;
    std::string mRunDir;
    bool mTemporary = false;
    InstanceLock mLock;  // held on the run dir until the teardown has finished
    bool mRunDirReady = false;
    LiveView mView;
    BoardUserNs mUserNs;  // before mNodes: the node file system's owners are its ids
    NodeFs mNodes;
    ModelList mModels;
    std::unique_ptr<init::Supervisor> mInit;
    std::map<std::string, ServiceProcess> mProcesses;  // by service name
    std::vector<std::string> mStartOrder;              // service names, first start first
    int mPropertyWatch = -1;                           // inotify on DIR/properties
    bool mBooting = false;
    std::string mBootError;     // the first service that could not start at boot
    std::string mRebootWhy;     // set when a critical service rebooted the board
    bool mRebootAsked = false;  // `sim reboot`, run by serve()
    ControlServer mControl;
    std::vector<BoardDevice> mDevices;  // what the models bring into the sandbox
    std::set<std::string> mSaidEnded;   // models whose start-up step's end was said
    std::string mNodesMount;
    long long mStartedMs = 0;
    bool mTornDown = false;
    std::unique_ptr<StopWatch> mWatch;
    std::unique_ptr<BootWatch> mBoot;
    std::unique_ptr<PanelServer> mPanel;
    std::string mInstance;  // this run of the board, as its panel and the board list name it
    std::string mPanelUrl;
    int mAdbFd = -1;          // adbd's listening socket, held across adbd's restarts
    std::string mAdbAddress;  // "127.0.0.1:PORT"
    std::string mAdbNotice;   // a warning about the port or the key, shown once up
    StateTexts mPanelTexts;  // the models' texts the panel was last sent, per version
    BoardListing mListing;
};

}  // namespace emu
}  // namespace qvhw
