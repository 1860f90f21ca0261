/*
 * Times control transfers on one serial endpoint. latency draws each transfer's delay from a
 * seeded generator, and schedule chains the delays through free_at_.
 */
#include "control_pipe.h"

#include <algorithm>

namespace vexlo_emu {

ControlPipe::ControlPipe(const Settings& settings) : settings_(settings), random_(settings.seed) {}

Clock::duration ControlPipe::latency() {
    if (settings_.mean <= Clock::duration::zero()) {
        return Clock::duration::zero();
    }
    const double mean = std::chrono::duration<double>(settings_.mean).count();
    // For example, a 2 ms mean with a jitter of 0.25 draws uniformly from 1.5 ms to 2.5 ms.
    std::uniform_real_distribution<double> spread(mean * (1.0 - settings_.jitter), mean * (1.0 + settings_.jitter));
    const auto drawn = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spread(random_)));
    return std::max(drawn, settings_.least);
}

Clock::time_point ControlPipe::schedule(Clock::time_point submitted, Clock::duration extra) {
    // For example, with the pipe free at 10 ms, a transfer submitted at 5 ms with a 2 ms latency
    // completes at 12 ms.
    free_at_ = std::max(submitted, free_at_) + latency() + extra;
    return free_at_;
}

}  // namespace vexlo_emu
