// Fuzz target: reading a board's build.prop into an instance's property store.
//
// The store is a folder of its own, made once; each input starts a new run of it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qvhw/PropertyStore.h"

namespace {

std::string scratch() {
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                      "/qvhw-buildprop-fuzz-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) abort();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = scratch();
    static const std::string file = dir + "/build.prop";
    qvhw::PropertyStore store(dir);
    std::string error;
    if (!store.resetRun(&error)) abort();
    FILE* out = fopen(file.c_str(), "wb");
    if (out == nullptr) abort();
    fwrite(data, 1, size, out);
    fclose(out);
    if (!store.loadBuildProp(file, &error)) {
        // A refusal names the file, and sets nothing.
        if (error.rfind(file, 0) != 0) abort();
        if (!store.list().empty()) abort();
    }
    return 0;
}
