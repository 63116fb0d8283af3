// The CPU time this process has used so far, for figures printed by tests.
#pragma once

#include <sys/resource.h>

namespace quinsely::testing {

// User plus system time of every thread of this process, in seconds.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace quinsely::testing
