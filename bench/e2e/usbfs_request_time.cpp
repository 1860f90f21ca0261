#include "usbfs_request_time.h"

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>

namespace {

stage_bench::BusySpans requests;

using IoctlFunction = int (*)(int, unsigned long, ...);

}  // namespace

// Takes the place of the C library's ioctl for every library this program
// loads (the program's own symbols are found first; it is linked with
// --export-dynamic-symbol=ioctl) and hands each call on to the next one:
// umockdev's, which forwards requests on emulated nodes to the emulator.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (_IOC_TYPE(request) != 'U')
        return next(fd, request, argument);
    const auto from = stage_bench::Clock::now();
    const int result = next(fd, request, argument);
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

}  // namespace stage_bench
