// What the benchmarks share: CPU placement (pinning every thread of a process) and figures.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qvhw {
namespace bench {

// The CPUs this process may run on, lowest first.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

inline cpu_set_t cpuSet(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

// |count| CPUs of |cpus| for a placement across CPUs, highest first, none a hyperthread
// sibling of another (siblings share one core) while there are enough cores; fewer when
// fewer are allowed.
inline std::vector<int> pickCpus(const std::vector<int>& cpus, size_t count) {
    auto siblings = [](int a, int b) {
        const std::string path = "/sys/devices/system/cpu/cpu" + std::to_string(a) +
                                 "/topology/thread_siblings_list";
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr) return false;
        char line[256] = {};
        const bool read = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (!read) return false;
        // "3,17" or "2-3": a list of numbers and ranges.
        for (char* p = line; *p != '\0';) {
            char* end = nullptr;
            const long lo = strtol(p, &end, 10);
            if (end == p) break;
            long hi = lo;
            if (*end == '-') hi = strtol(end + 1, &end, 10);
            if (b >= lo && b <= hi) return true;
            p = *end == '\0' ? end : end + 1;
        }
        return false;
    };
    std::vector<int> picked;
    for (auto it = cpus.rbegin(); it != cpus.rend() && picked.size() < count; ++it) {
        bool apart = true;
        for (int p : picked) apart = apart && !siblings(p, *it);
        if (apart) picked.push_back(*it);
    }
    for (auto it = cpus.rbegin(); it != cpus.rend() && picked.size() < count; ++it) {
        if (std::find(picked.begin(), picked.end(), *it) == picked.end()) picked.push_back(*it);
    }
    return picked;
}

// Pins every thread of |pid| (0: this process) to |set|. Affinity belongs to a thread, and
// a new thread inherits its creator's, so threads made after this stay in |set| too. Two
// passes catch a thread made while the first ran.
inline bool pinProcess(pid_t pid, const cpu_set_t& set) {
    const std::string dir =
            "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    bool pinned = false;
    for (int pass = 0; pass < 2; ++pass) {
        DIR* tasks = opendir(dir.c_str());
        if (tasks == nullptr) return false;
        while (dirent* e = readdir(tasks)) {
            const pid_t tid = atoi(e->d_name);
            if (tid <= 0) continue;
            if (sched_setaffinity(tid, sizeof set, &set) == 0) pinned = true;
        }
        closedir(tasks);
    }
    return pinned;
}

inline int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Order statistics of one figure over the rounds.
struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// "target <what> <= 1.3: median 1.21 (min 1.10, max 1.40): met", judged on the median.
inline bool printTarget(const std::string& what, const std::vector<double>& ratios, double limit,
                        bool atMost) {
    const Spread s = spread(ratios);
    const bool met = atMost ? s.median <= limit : s.median >= limit;
    printf("target %s %s %.2f: median %.2f (min %.2f, max %.2f): %s\n", what.c_str(),
           atMost ? "<=" : ">=", limit, s.median, s.min, s.max, met ? "met" : "MISSED");
    return met;
}

}  // namespace bench
}  // namespace qvhw
