// Simulated drivers: the registry filled by QVHW_DRIVER_MODEL at static-initialisation time.
#include "DriverModel.h"

#include <algorithm>

namespace qvhw {
namespace emu {
namespace {

std::vector<RegisteredDriver>& registry() {
    static std::vector<RegisteredDriver> drivers;
    return drivers;
}

}  // namespace

DriverRegistrar::DriverRegistrar(const char* name, DriverFactory factory, const char* verb) {
    registry().push_back(RegisteredDriver{name, factory, verb != nullptr ? verb : ""});
}

std::vector<RegisteredDriver> registeredDrivers() {
    std::vector<RegisteredDriver> drivers = registry();
    std::sort(drivers.begin(), drivers.end(),
              [](const RegisteredDriver& a, const RegisteredDriver& b) { return a.name < b.name; });
    return drivers;
}

bool createModels(const DriverContext& context, ModelList* models, std::string* error) {
    for (const RegisteredDriver& driver : registeredDrivers()) {
        std::string why;
        std::unique_ptr<DriverModel> model = driver.factory(context, &why);
        if (!why.empty()) {
            *error = why;
            return false;
        }
        if (model != nullptr) models->emplace_back(driver.name, std::move(model));
    }
    return true;
}

}  // namespace emu
}  // namespace qvhw
