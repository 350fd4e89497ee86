// How the board shows the radio key chip's side: its settings and the keys sent to it.
// (What the chip did with them is in the trace; the browser panel's radio card reads it
// there.)
#include "drivers/radiokey.h"
#include "ModelView.h"
#include "Trace.h"

namespace qvhw {
namespace emu {
namespace {

ModelView radioKeyView() {
    ModelView view;
    view.text = [](const ModelState& state) {
        const RadioKeyState& r = stateOf<RadioKeyState>(state);
        const simchip::Settings& s = r.settings;
        return "chip_status=" + std::to_string(s.chipStatus) +
               " rssi_dbm=" + std::to_string(s.rssiDbm) +
               " init_delay_ms=" + std::to_string(s.initDelayMs) +
               " reset_delay_ms=" + std::to_string(s.resetDelayMs) +
               " keys_sent=" + std::to_string(r.keysSent) + " last_key=" + traceQuote(r.lastKey) +
               (r.lastError.empty() ? "" : " last_error=" + traceQuote(r.lastError)) + "\n";
    };
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("radiokey", radioKeyView());

}  // namespace emu
}  // namespace qvhw
