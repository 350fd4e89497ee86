// The radio key receiver chip, as the board sees it: its [radiokey] section and its key
// events.
//
// hardware.conf (boards/README.md):
//   [radiokey]
//   chip_status = 0       # what radiokey_detect_chip answers
//   rssi_dbm = -60        # the signal strength of an event sent without one
//   init_delay_ms = 0     # how long radiokey_init and radiokey_reset take
//   reset_delay_ms = 0
//
// The chip itself is the simulated chip library in the daemon (host/sim/libradiokey),
// which reads the same section and binds DIR/radiokey.sock, its event input; its calls
// are the `chip` records of the board trace. This model checks the section when the board
// starts and sends the events: `key V1 V2 V3 [RSSI]` (also `qvhwctl sim radiokey key ...`,
// and the browser panel's remote) is one datagram to the chip's socket, as `qvhwctl sim
// key` sends it.
#include <cstring>
#include <mutex>

#include "KeyEvent.h"
#include "radiokey.h"

namespace qvhw {
namespace emu {
namespace {

class RadioKeyModel : public DriverModel {
  public:
    RadioKeyModel(const simchip::Settings& settings, const std::string& runDir) : mRunDir(runDir) {
        mState.settings = settings;
        mState.socketPath = simchip::eventSocketPath(runDir);
    }

    std::shared_ptr<const ModelState> snapshot() override {
        std::lock_guard<std::mutex> lock(mLock);
        return std::make_shared<const RadioKeyState>(mState);
    }

    std::string control(const std::vector<std::string>& args) override {
        if (args.empty() || args[0] != "key") {
            return "error: usage: sim radiokey key V1 V2 V3 [RSSI] (or sim key V1 V2 V3 [RSSI])\n";
        }
        simchip::Event event;
        std::string bad;
        if (!simchip::eventFromWords(std::vector<std::string>(args.begin() + 1, args.end()), &event,
                                     &bad)) {
            return bad.empty() ? "error: usage: key V1 V2 V3 [RSSI]\n"
                               : "error: key: '" + bad + "' is not a 32-bit integer\n";
        }
        // Non-blocking: a chip that stopped reading must not stall the main thread.
        const int err = simchip::sendEvent(mRunDir, event, false);
        std::lock_guard<std::mutex> lock(mLock);
        ++mState.version;
        mState.lastKey = simchip::eventText(event);
        if (err != 0) {
            mState.lastError = strerror(err);
            return "error: key: cannot send to " + mState.socketPath + ": " + mState.lastError +
                   " (is the daemon up with its radio key chip?)\n";
        }
        ++mState.keysSent;
        mState.lastError.clear();
        return "ok\n";
    }

  private:
    const std::string mRunDir;
    std::mutex mLock;
    RadioKeyState mState;
};

std::unique_ptr<DriverModel> makeRadioKey(const DriverContext& context, std::string* error) {
    if (!context.config.hasSection("radiokey")) return nullptr;  // the board has no chip
    if (!simchip::checkSettings(context.config, error)) return nullptr;
    std::vector<std::string> problems;  // none: the section was checked whole
    return std::make_unique<RadioKeyModel>(simchip::readSettings(context.config, &problems),
                                           context.runDir);
}

}  // namespace

QVHW_DRIVER_MODEL("radiokey", makeRadioKey, "key");

}  // namespace emu
}  // namespace qvhw
