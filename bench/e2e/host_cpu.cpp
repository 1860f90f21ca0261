/*
 * Reads the whole process's CPU time, the calling thread's, the emulator threads' and the time
 * spent inside usbfs requests in one call, so CpuTimes::host can take the rest from the first.
 */
#include "host_cpu.h"

#include "usbfs_request_time.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace stage_bench {
namespace {

std::chrono::nanoseconds cpu_of(const rusage& usage) {
    // User and system time are summed; the microsecond parts may together exceed a second, which
    // the chrono sum carries.
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The emulator's threads: their time on a CPU, from the scheduler's own account.
std::chrono::nanoseconds emulator_threads() {
    std::chrono::nanoseconds total{};
    std::error_code error;
    // Errors go to the error code, so an unreadable /proc gives zero rather than throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind("vexlo-", 0) != 0)
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        long long ns = 0;
        // The first field of schedstat is the thread's time on a CPU in nanoseconds.
        if (schedstat >> ns)
            total += std::chrono::nanoseconds(ns);
    }
    return total;
}

}  // namespace

CpuTimes cpu_times() {
    rusage process{};
    rusage caller{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &caller);
    return {cpu_of(process), emulator_threads(), cpu_of(caller), usbfs_request_cpu()};
}

}  // namespace stage_bench
