// The views' registry, filled by QVHW_MODEL_VIEW at static-initialisation time.
#include "ModelView.h"

#include <map>

namespace qvhw {
namespace emu {
namespace {

std::map<std::string, ModelView>& registry() {
    static std::map<std::string, ModelView> views;
    return views;
}

// A view's function on the state, or "" where the view has none.
template <typename Render, typename... Args>
std::string render(Render function, const Args&... args) {
    return function != nullptr ? function(args...) : std::string();
}

}  // namespace

ModelViewRegistrar::ModelViewRegistrar(const char* name, const ModelView& view) {
    registry()[name] = view;
}

const ModelView& modelView(const std::string& name) {
    static const ModelView kNone;
    auto it = registry().find(name);
    return it != registry().end() ? it->second : kNone;
}

std::string stateText(const std::string& name, const ModelState& state) {
    return render(modelView(name).text, state);
}

std::string terminalView(const std::string& name, const ModelState& state) {
    return render(modelView(name).terminal, state);
}

std::string panelView(const std::string& name, const ModelState& state) {
    return render(modelView(name).panel, state);
}

std::string progressLine(const std::string& name, const ModelState& state) {
    return render(modelView(name).progress, state);
}

std::string progressClock(const std::string& name, const ModelState& state, bool running) {
    return render(modelView(name).progressClock, state, running);
}

std::string progressEnded(const std::string& name, const ModelState& state) {
    return render(modelView(name).progressEnded, state);
}

const std::string& StateTexts::text(const std::string& name, const ModelState& state) {
    auto it = mKept.find(name);
    if (it == mKept.end() || it->second.version != state.version) {
        it = mKept.insert_or_assign(name, Kept{state.version, stateText(name, state)}).first;
    }
    return it->second.text;
}

}  // namespace emu
}  // namespace qvhw
