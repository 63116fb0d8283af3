// CPU time and core pinning for the benchmarks.
#pragma once

#include <sched.h>
#include <sys/resource.h>

namespace quinsely::bench {

// User plus system time of RUSAGE_SELF or RUSAGE_CHILDREN, in seconds.
inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pins this process (and the children it starts) to its first two CPUs;
// how many it got.
inline int pin_to_two_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof pinned, &pinned);
    return taken;
}

}  // namespace quinsely::bench
