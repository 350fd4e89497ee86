// How the board shows the example driver's state.
#include "drivers/example.h"
#include "ModelView.h"

namespace qvhw {
namespace emu {
namespace {

ModelView exampleView() {
    ModelView view;
    view.text = [](const ModelState& state) {
        const ExampleState& example = stateOf<ExampleState>(state);
        return "value=" + example.value + " writes=" + std::to_string(example.writes) + "\n";
    };
    view.terminal = [](const ModelState& state) {
        const ExampleState& example = stateOf<ExampleState>(state);
        return "example " + example.path + ": \033[1m" + example.value + "\033[0m\n";
    };
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("example", exampleView());

}  // namespace emu
}  // namespace qvhw
