#pragma once

// The spans this process's threads spend inside usbfs requests (the ioctls
// on a USB device node). Under umockdev each of them is a round trip over a
// socket to the emulator, answered on the emulator's own thread: work a
// kernel does in microseconds, so it is the emulator's time, not the host's.

#include "busy_spans.h"

namespace stage_bench {

const BusySpans& usbfs_requests();

// The CPU time the calling threads spent inside those requests, all threads
// together: umockdev's half of each round trip, on the host's side.
std::chrono::nanoseconds usbfs_request_cpu();

}  // namespace stage_bench
