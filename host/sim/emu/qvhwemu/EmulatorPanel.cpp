// The browser panel's hooks in the board instance: start-up and the state it publishes.
#include <unistd.h>

#include <chrono>

#include "Emulator.h"

namespace qvhw {
namespace emu {

bool Emulator::startPanel(std::string* error) {
    PanelAddress address;
    if (!parsePanelAddress(mOptions.panel, &address, error)) return false;
    auto panel = std::make_unique<PanelServer>();
    std::string url;
    PanelFeed::Setup feed{mRunDir, mOptions.buildDir + "/bin/qvhwctl"};
    if (!panel->start(address, mOptions.pageDir, newPanelInstance(), feed, &url, error)) {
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
    publishPanel();
    return true;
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
    mPanel->publishBoard(panelBoardJson(mBoard, mModels, info));
}

}  // namespace emu
}  // namespace qvhw
