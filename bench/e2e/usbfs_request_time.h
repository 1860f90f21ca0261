#pragma once

// The spans this process's threads spend inside usbfs requests (the ioctls
// on a USB device node). Under umockdev each of them is a round trip over a
// socket to the emulator, answered on the emulator's own thread: work a
// kernel does in microseconds, so it is the emulator's time, not the host's.
// Beside them, every bulk read from its submission to its reaping, for
// telling what the device took to send it.

#include "busy_spans.h"

#include <cstdint>
#include <vector>

namespace stage_bench {

const BusySpans& usbfs_requests();

// The CPU time the calling threads spent inside those requests, all threads
// together: umockdev's half of each round trip, on the host's side.
std::chrono::nanoseconds usbfs_request_cpu();

// A bulk read, from the end of the request that submitted it to the end of
// the one that reaped it: the device had it by the first and had answered
// it by the second.
struct BulkRead {
    Clock::time_point submitted;
    Clock::time_point reaped;
    std::uint64_t bytes = 0;  // what it brought
};

// Every bulk read reaped so far, in the order of reaping.
std::vector<BulkRead> bulk_reads();

}  // namespace stage_bench
