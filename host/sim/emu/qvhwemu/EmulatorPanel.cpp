// The browser panel's hooks in the board instance: start-up and the state it publishes.
#include <android/log.h>
#include <unistd.h>

#include <chrono>

#include "Emulator.h"

namespace qvhw {
namespace emu {
std::string Emulator::boardsFolder() const {
    return mOptions.buildDir + "/boards";
}

bool Emulator::startPanel(std::string* error) {
    PanelAddress address;
    if (!parsePanelAddress(mOptions.panel, &address, error)) return false;
    auto panel = std::make_unique<PanelServer>();
    std::string url;
    PanelFeed::Setup feed{mRunDir, mOptions.buildDir + "/bin/qvhwctl", boardsFolder()};
    if (mInstance.empty()) mInstance = newPanelInstance();
    if (!panel->start(address, mOptions.pageDir, mInstance, feed, &url, error)) {
        return false;
    }
    mPanel = std::move(panel);
    auto daemon = mProcesses.find("qvhwd");
    if (daemon != mProcesses.end()) mPanel->setSandboxPid(daemon->second.child.pid);
    if (!isLoopback(address.host)) {
        mView.message("qvhwemu: warning: the panel listens on " + address.host +
                      ": anyone who reaches that address can change this board");
    }
    // Tools and tests find the page here; the file goes with the run dir's reset.
    std::string file = mRunDir + "/panel.url";
    FILE* out = fopen(file.c_str(), "we");
    if (out != nullptr) {
        fprintf(out, "%s\n", url.c_str());
        fclose(out);
    }
    mView.message("qvhwemu: panel at " + url);
    mPanelUrl = url;
    publishPanel();
    return true;
}

// Every board of this build is listed, with its panel or without one.
void Emulator::listBoard() {
    if (mInstance.empty()) mInstance = newPanelInstance();
    using namespace std::chrono;
    const long long wallNow =
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const long long steadyNow =
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    BoardEntry entry{mInstance,
                     mBoard.name,
                     mRunDir,
                     mPanelUrl,
                     static_cast<long long>(getpid()),
                     wallNow - (steadyNow - mStartedMs)};
    std::string error;
    if (!mListing.publish(boardsFolder(), entry, &error)) {
        __android_log_print(ANDROID_LOG_WARN, "qvhwemu", "%s", error.c_str());
    }
}

void Emulator::publishPanel() {
    if (!mPanel) return;
    PanelBoardInfo info;
    using namespace std::chrono;
    const long long steadyNow =
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    const long long wallNow =
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    info.startedAtMs = wallNow - (steadyNow - mStartedMs);
    info.instance = mPanel->instance();
    info.timeRate = mOptions.timeRate;
    info.runDir = mRunDir;
    info.adb = mAdbAddress;
    info.texts = &mPanelTexts;
    mPanel->publishBoard(panelBoardJson(mBoard, mModels, info));
}

}  // namespace emu
}  // namespace qvhw
