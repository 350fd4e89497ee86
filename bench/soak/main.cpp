// qvhw_soak: soak and fault runs against fresh simulated demo boards (bench/README.md).
//
//   qvhw_soak [SCENARIO...] [--clients N] [--calls N] [--rounds N] [--kills N]
//             [--callbacks N] [--in-flight N] [--waiters N] [--disk-mb N]
//
// SCENARIO: load, churn, kill, diskfull, death, or all (the default: all, in that order).
// Prints the daemon's figures before, during and after each, and every target with met / MISSED.
// Exit: 0 every target met, 1 a target missed, 2 a wrong argument, 3 a scenario could not
// be run (its board did not come up).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Soak.h"

namespace {

void usage(FILE* to) {
    fprintf(to,
            "usage: qvhw_soak [SCENARIO...] [OPTIONS]\n"
            "  SCENARIO  load | churn | kill | diskfull | death | all (the default)\n"
            "  --clients N    load: client processes; churn: clients per round (64)\n"
            "  --calls N      load: calls per client (10000)\n"
            "  --rounds N     churn (8) and kill (3): rounds\n"
            "  --kills N      kill: clients killed per round (1000)\n"
            "  --callbacks N  churn: callbacks each client registers (10)\n"
            "  --in-flight N  kill: clients alive at once (16)\n"
            "  --waiters N    death: clients waiting when the daemon is killed (13)\n"
            "  --disk-mb N    diskfull: size of the instance's tmpfs (16)\n"
            "  --passes N     load: passes on the same board (1)\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvhw::soak;
    Options o;
    std::vector<std::string> scenarios;
    const std::vector<std::string> kAll = {"load", "churn", "kill", "diskfull", "death"};
    const std::vector<std::pair<const char*, int*>> numbers = {
            {"--clients", &o.clients}, {"--calls", &o.calls},         {"--rounds", &o.rounds},
            {"--kills", &o.kills},     {"--callbacks", &o.callbacks}, {"--in-flight", &o.inFlight},
            {"--waiters", &o.waiters}, {"--disk-mb", &o.diskMb},      {"--passes", &o.passes}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        bool known = false;
        for (const auto& [name, field] : numbers) {
            if (arg != name) continue;
            char* end = nullptr;
            const long v = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || *end != '\0' || v < 1 || v > 1000000) {
                fprintf(stderr, "qvhw_soak: %s wants a number from 1 to 1000000\n", name);
                usage(stderr);
                return 2;
            }
            *field = int(v);
            ++i;
            known = true;
        }
        if (known) continue;
        if (arg == "all") {
            scenarios.insert(scenarios.end(), kAll.begin(), kAll.end());
            continue;
        }
        if (std::find(kAll.begin(), kAll.end(), arg) != kAll.end()) {
            scenarios.push_back(arg);
            continue;
        }
        fprintf(stderr, "qvhw_soak: unknown argument '%s'\n", arg.c_str());
        usage(stderr);
        return 2;
    }
    if (o.clients > 200 || o.inFlight > 200 || o.waiters > 14) {
        // The service manager serves 256 context links per uid, the daemon's pool 15 calls.
        fprintf(stderr, "qvhw_soak: at most 200 clients or in flight, and 14 waiters\n");
        return 2;
    }
    if (scenarios.empty()) scenarios = kAll;
    printf("qvhw_soak: programs of %s\n", qvhw::e2e::binDir().c_str());
    const std::map<std::string, std::function<bool(const Options&)>> run = {
            {"load", runLoad},
            {"churn", runChurn},
            {"kill", runKill},
            {"diskfull", runDiskFull},
            {"death", runDeath}};
    std::vector<std::string> notRun;
    for (const std::string& s : scenarios) {
        fflush(stdout);
        if (!run.at(s)(o)) notRun.push_back(s);
        fflush(stdout);
    }
    printf("\nqvhw_soak: %d target(s) missed", missedTargets());
    for (const std::string& s : notRun) printf("; %s could not be run", s.c_str());
    printf("\n");
    if (!notRun.empty()) return 3;
    return missedTargets() == 0 ? 0 : 1;
}
