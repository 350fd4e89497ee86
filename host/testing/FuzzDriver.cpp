// A deterministic stand-in for libFuzzer's main, for builds without clang's fuzzer.
//
// Usage: TARGET RUNS [SEED_DIR]. Every seed file is fed as is, then RUNS inputs made
// from random bytes and from seeds with random bytes changed, cut or appended; the
// generator has a fixed seed so a failure repeats.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target's optional set-up, called once before the first input as libFuzzer does.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::string> readSeeds(const char* dir) {
    std::vector<std::string> seeds;
    DIR* d = opendir(dir);
    if (d == nullptr) return seeds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string(dir) + "/" + e->d_name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        seeds.push_back(s.str());
    }
    closedir(d);
    return seeds;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    long runs = argc > 1 ? atol(argv[1]) : 10000;
    std::vector<std::string> seeds = argc > 2 ? readSeeds(argv[2]) : std::vector<std::string>{};
    for (const std::string& s : seeds) run(s);
    std::mt19937 rng(1);
    for (long i = 0; i < runs; ++i) {
        std::string input;
        if (!seeds.empty() && rng() % 4 != 0) {
            input = seeds[rng() % seeds.size()];
            int edits = 1 + rng() % 8;
            for (int e = 0; e < edits; ++e) {
                switch (rng() % 3) {
                    case 0:
                        if (!input.empty()) input[rng() % input.size()] = static_cast<char>(rng());
                        break;
                    case 1:
                        if (!input.empty()) input.resize(rng() % input.size());
                        break;
                    default:
                        input.push_back(static_cast<char>(rng()));
                }
            }
        } else {
            input.resize(rng() % 512);
            for (char& c : input) c = static_cast<char>(rng());
        }
        run(input);
    }
    printf("fuzz driver: %zu seeds and %ld inputs, no failure\n", seeds.size(), runs);
    return 0;
}
