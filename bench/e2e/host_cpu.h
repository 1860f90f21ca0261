#pragma once

// CPU time spent by the host's threads in this process: all of it, less the
// emulator's own threads (named vexlo-*), less the calling thread (the
// benchmark's client) and less what the host's threads spent inside usbfs
// requests, which is umockdev's side of each round trip to the emulator.

#include <chrono>

namespace stage_bench {

struct CpuTimes {
    std::chrono::nanoseconds process{};
    std::chrono::nanoseconds emulator{};
    std::chrono::nanoseconds caller{};
    std::chrono::nanoseconds in_requests{};

    std::chrono::nanoseconds host() const { return process - emulator - caller - in_requests; }
};

// Taken on the client's thread, before and after the run.
CpuTimes cpu_times();

}  // namespace stage_bench
