#pragma once

// Where the host waited on the device, as spans of time: the one place that
// says which waits are the device's.
//
//  - Control transfers, from submission to completion: the bus's latency.
//  - The data's own duration: from the run going out, the time the device
//    takes to sample the bytes that make a capture whole (or its link to
//    send them, when that is slower), before which no capture can be whole.
//    A trigger's wait for its edge is in it as far as the caller counts it
//    in those bytes: the emulator's default signal rises on D0 at once, a
//    rare edge's long after. Reads larger than the capture are the driver's
//    choice, so the time they take beyond it is the host's.
//  - The Lite's stop: from the end of a capture's last read it samples on
//    for its stop delay before it stops.
//  - The drain of what the device holds after a stop: each read outside a
//    capture's stream, from its submission or from the stop that went out
//    while it waited, for as long as its bytes take over the link, and no
//    longer than until it was reaped.

#include "stage_log.h"
#include "usbfs_request_time.h"

#include <optional>
#include <vector>

namespace stage_bench {

// What the device's waits follow from; infinite rates for a device that
// sends as fast as the host takes.
struct DeviceRates {
    // From the run's start until its capture is whole: the capture's bytes,
    // after those sampled before a late trigger edge's pre-trigger span.
    std::uint64_t run_bytes = 0;
    double sample_bytes_per_s = 0;
    double link_bytes_per_s = 0;
    // The Lite's: it stops once no read has waited this long.
    std::optional<Clock::duration> stop_delay;
};

struct DeviceWaits {
    std::vector<Span> spans;
    // Of them, the data's own duration of each capture whose stream was seen.
    std::vector<Span> data;
};

DeviceWaits device_waits(const Log& log, std::vector<Span> control_spans, std::vector<BulkRead> reads,
                         const DeviceRates& rates);

}  // namespace stage_bench
