#include "usbfs_request_time.h"

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

stage_bench::BusySpans requests;
std::atomic<std::int64_t> request_cpu_ns{0};

// Bulk reads in flight, by the address of their URB, and those reaped.
std::mutex reads_mutex;
std::unordered_map<const usbdevfs_urb*, stage_bench::Clock::time_point> submitted_reads;
std::vector<stage_bench::BulkRead> reaped_reads;

std::int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

using IoctlFunction = int (*)(int, unsigned long, ...);

// Follows a bulk read from the request that submitted it to the one that
// reaped it; `at` is when that request ended.
void follow_bulk_read(unsigned long request, void* argument, stage_bench::Clock::time_point at) {
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (request != USBDEVFS_SUBMITURB && !reap)
        return;
    const auto* urb = reap ? *static_cast<usbdevfs_urb* const*>(argument) : static_cast<const usbdevfs_urb*>(argument);
    if (urb == nullptr || urb->type != USBDEVFS_URB_TYPE_BULK)
        return;
    std::lock_guard lock(reads_mutex);
    if (!reap) {
        submitted_reads[urb] = at;
        return;
    }
    const auto it = submitted_reads.find(urb);
    if (it == submitted_reads.end())
        return;
    const auto bytes = static_cast<std::uint64_t>(std::max(urb->actual_length, 0));
    reaped_reads.push_back({it->second, at, bytes});
    submitted_reads.erase(it);
}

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
        const auto to = stage_bench::Clock::now();
        requests.add(from, to);
        if (result == 0)
            follow_bulk_read(request, argument, to);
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

std::vector<BulkRead> bulk_reads() {
    std::lock_guard lock(reads_mutex);
    return reaped_reads;
}

}  // namespace stage_bench
