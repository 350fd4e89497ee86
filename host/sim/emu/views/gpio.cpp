// How the board shows the GPIO lines.
#include <sstream>

#include "ModelView.h"
#include "drivers/gpio.h"

namespace qvhw {
namespace emu {
namespace {

ModelView gpioView() {
    ModelView view;
    view.text = [](const ModelState& state) {
        std::ostringstream out;
        for (const auto& [gpio, line] : stateOf<GpioState>(state).lines) {
            out << "gpio " << gpio << " value " << line.level << " exported "
                << (line.exported ? "yes" : "no") << " direction " << line.direction << "\n";
        }
        return out.str();
    };
    view.terminal = [](const ModelState& state) {
        std::ostringstream out;
        out << "gpio";
        for (const auto& [gpio, line] : stateOf<GpioState>(state).lines) {
            out << "  " << gpio << "=" << line.level << (line.exported ? "\033[1m*\033[0m" : "");
        }
        out << "\n";
        return out.str();
    };
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("gpio", gpioView());

}  // namespace emu
}  // namespace qvhw
