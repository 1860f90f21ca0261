#pragma once

// A trigger edge long after each run starts: the emulator's square wave on
// D0, sampled from its first sample at every run, low for the first half of
// its period, so that it rises at sample PERIOD/2 and every PERIOD after.
// The wait for the edge follows from the signal and from the pre-trigger
// span that the client's TRIG:DELAY sets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e_bench {

// The edge 10 ms into a run at the VexloPro's 200 MHz (and 50 ms at the
// Lite's 40 MHz): the emulator's square waves are at most 2^22 samples long.
inline constexpr std::uint64_t rare_edge_period = 4'000'000;

// A rare-edge run's length unless one is given: its waveforms come slowly,
// so the whole case stays a few seconds long.
inline constexpr double rare_edge_seconds = 2.0;

// The edge the client's trigger takes on a run of `depth` samples at
// `rate_hz`, assuming that TRIG:DELAY sets the pre-trigger span as a scope's
// horizontal position does (its time at the rate, within 0..depth) and that
// the trigger is armed once that span has been sampled.
struct RareEdge {
    std::uint64_t period = 0;
    std::uint64_t pre_trigger = 0;  // samples before the trigger is armed
    std::uint64_t edge = 0;         // the sample of the first rising edge at or after them
    double wait_seconds = 0;        // from the run's start to that edge

    // Samples from the run's start until its capture is whole.
    std::uint64_t samples_until_whole(std::uint64_t depth) const { return edge + depth - pre_trigger; }
};

RareEdge rare_edge(std::uint64_t period, std::uint64_t rate_hz, std::uint64_t depth);

// The period of a --rare-edge argument; none unless it is a whole number of
// at least 2 samples (the emulator checks its upper bound).
std::optional<std::uint64_t> parse_rare_edge_period(const std::string& text);

// The emulator options that put the square wave on D0.
std::vector<std::string> rare_edge_emulator_options(std::uint64_t period);

// One line on the signal and where the trigger takes its edge, for the report.
std::string describe_rare_edge(const RareEdge& edge);

}  // namespace e2e_bench
