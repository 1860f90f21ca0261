#pragma once

#include "sample_bytes.h"

#include <libsigrok/libsigrok.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace morvane {

// What the data-feed callback has collected since the buffer was last
// cleared.
struct CaptureBuffer {
    morvane_common::SampleBytes data;
    // Frame index of the last trigger packet.
    std::uint64_t trigger_sample = 0;
    // Bytes per frame, from the latest logic packet; 0 until one arrives.
    std::uint16_t unit_size = 0;
    bool triggered = false;
    // A logic packet did not fit in memory; the capture is lost.
    bool out_of_memory = false;
    // The driver reads this capture into data's spare capacity, which must
    // therefore stay where it is until the capture has ended.
    bool landing = false;
};

// The buffer and the lock the data-feed callback takes; a pointer to it is
// the callback's user data. `request_end` asks for the capture to end when a
// packet does not fit.
struct SharedCaptureBuffer {
    std::mutex mutex;
    CaptureBuffer buffer;
    std::function<void()> request_end;
};

// Collects logic and trigger packets into the SharedCaptureBuffer that
// `user_data` points to. Called by libsigrok inside sr_session_run.
void datafeed_callback(const sr_dev_inst* sdi, const sr_datafeed_packet* packet,
                       void* user_data) noexcept;

}  // namespace morvane
