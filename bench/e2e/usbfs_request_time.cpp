#include "usbfs_request_time.h"

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdarg>
#include <ctime>

namespace {

stage_bench::BusySpans requests;
std::atomic<std::int64_t> request_cpu_ns{0};

std::int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

using IoctlFunction = int (*)(int, unsigned long, ...);

}  // namespace

// Takes the place of the C library's ioctl for every library this program
// loads (the program's own symbols are found first; it is linked with
// --export-dynamic-symbol=ioctl) and hands each call on to the next one: the
// library vexlo-emu preloads, which copies a reaped URB's data as the
// kernel would, in front of umockdev's, which forwards requests on emulated
// nodes to the emulator.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (_IOC_TYPE(request) != 'U')
        return next(fd, request, argument);
    const auto from = stage_bench::Clock::now();
    const std::int64_t cpu_from = thread_cpu_ns();
    const int result = next(fd, request, argument);
    request_cpu_ns.fetch_add(thread_cpu_ns() - cpu_from, std::memory_order_relaxed);
    try {
        requests.add(from, stage_bench::Clock::now());
    } catch (...) {
        // Out of memory: the span goes unrecorded, the request is done.
    }
    return result;
}

namespace stage_bench {

const BusySpans& usbfs_requests() {
    return requests;
}

std::chrono::nanoseconds usbfs_request_cpu() {
    return std::chrono::nanoseconds(request_cpu_ns.load(std::memory_order_relaxed));
}

}  // namespace stage_bench
