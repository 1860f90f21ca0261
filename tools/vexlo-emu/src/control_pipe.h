#pragma once

// The timing of endpoint 0: it carries one control transfer at a time, in
// submission order, so a transfer completes its latency after it was
// submitted or after the one before it completed, whichever is later. Each
// latency is the mean give or take a jitter drawn from a fixed seed, and
// never below the model's least. A mean of 0 is no latency at all.
// Not thread-safe: its owner serialises every call.

#include <chrono>
#include <cstdint>
#include <random>

#include "bulk_endpoint.h"

namespace vexlo_emu {

class ControlPipe {
public:
    struct Settings {
        Clock::duration mean{};   // 0: every transfer completes as it is submitted
        double jitter = 0;        // share of the mean, each way
        Clock::duration least{};  // the model's shortest control transfer
        std::uint64_t seed = 0;
    };

    explicit ControlPipe(const Settings& settings);

    // When a transfer submitted now completes, and so reaches the device; a
    // transfer the device holds up takes `extra` on top of its latency.
    Clock::time_point schedule(Clock::time_point submitted, Clock::duration extra = {});

private:
    Clock::duration latency();

    Settings settings_;
    std::mt19937_64 random_;
    Clock::time_point free_at_{};  // when the last transfer scheduled completes
};

}  // namespace vexlo_emu
