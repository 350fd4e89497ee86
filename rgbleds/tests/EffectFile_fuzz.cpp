// Fuzz target for the effect file parser: any file either sends nothing or one whole
// transfer ("1", the three values, steps only, "0").
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rgbleds/EffectFile.h"
#include "rgbleds/LedNodes.h"

using com::qv::rgbleds::kEffectDataNode;
using com::qv::rgbleds::kEffectStateNode;
using com::qv::rgbleds::kEffectValsNode;

namespace {

// Stays empty until workDir makes the folder, so removeDir does nothing before that. It is
// constructed before workDir registers removeDir with atexit, and so is still alive when the
// handler reads it.
std::string gDir;

// The files go first because rmdir refuses a folder that still has entries.
void removeDir() {
    if (gDir.empty()) return;
    unlink((gDir + "/effect.xml").c_str());
    unlink((gDir + "/log").c_str());
    rmdir(gDir.c_str());
}

// The parser's log lines go to a private instance folder, not to the terminal.
const std::string& workDir() {
    if (gDir.empty()) {
        char dir[] = "/tmp/qvhw-effect-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        gDir = dir;
        setenv("QVHW_DEVICE", dir, 1);
        atexit(removeDir);
    }
    return gDir;
}

// abort makes the fuzzer stop and report the input as a crash; a plain return would count as a
// pass.
void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "effect transfer broken: %s\n", what);
        abort();
    }
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = workDir() + "/effect.xml";
    // Mode wb truncates, so a short input keeps no tail of a longer one before it.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    // The log file would grow with every input.
    unlink((workDir() + "/log").c_str());

    std::vector<std::pair<std::string, std::string>> sent;
    com::qv::rgbleds::transferEffectFile(path.c_str(),
                                         [&](const char* node, const std::string& text) {
                                             sent.emplace_back(node, text);
                                             return true;
                                         });
    if (sent.empty()) return 0;
    // State 1, three values and state 0 make five, the size of a transfer without steps. The check
    // also keeps the fixed indexes 1 to 3 below inside the vector.
    check(sent.size() >= 5, "a transfer has at least five texts");
    check(sent.front() == std::make_pair(std::string(kEffectStateNode), std::string("1")),
          "first text is state 1");
    check(sent.back() == std::make_pair(std::string(kEffectStateNode), std::string("0")),
          "last text is state 0");
    const char* words[] = {"loop ", "interval ", "duration "};
    for (int i = 0; i < 3; ++i) {
        check(sent[1 + i].first == kEffectValsNode && startsWith(sent[1 + i].second, words[i]),
              "values in order");
    }
    // Steps run from index 4 to the one before last: with six texts just index 4 is checked, with
    // five none.
    for (size_t i = 4; i + 1 < sent.size(); ++i) {
        check(sent[i].first == kEffectDataNode, "only steps between the values and state 0");
    }
    return 0;
}
