#pragma once

// When a bulk link stalls: now and then, for a short while, as a busy bus,
// a host controller's scheduling or a FIFO bridge's own work make a real one
// do. The stalls come from a seeded generator, so a device's stalls are the
// same in every run. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>

namespace vexlo_emu {

class LinkStalls {
public:
    using Clock = std::chrono::steady_clock;

    // Stalls start after `from`.
    LinkStalls(std::uint64_t seed, Clock::time_point from);

    // How long the link is up within [from, to). Queries must not go back
    // in time: what lies before `from` is forgotten.
    Clock::duration up_time(Clock::time_point from, Clock::time_point to);
    // When the link will have been up for `up` since `from`.
    Clock::time_point after_up_time(Clock::time_point from, Clock::duration up);

private:
    struct Stall {
        Clock::time_point begin;
        Clock::time_point end;
    };

    // The i-th stall not yet forgotten, drawn when first needed.
    const Stall& stall(std::size_t i);
    void forget_before(Clock::time_point t);

    std::mt19937_64 random_;
    std::deque<Stall> stalls_;
    Clock::time_point drawn_until_;
};

}  // namespace vexlo_emu
