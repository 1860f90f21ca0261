/*
 * Works out where the client's trigger takes its edge on D0's square wave. The pre-trigger span is
 * TRIG:DELAY's time at the rate, clamped to the depth. The edge is the first rising one at or
 * after that span, and the wait is that edge over the rate.
 */
#include "rare_edge.h"

#include "scope_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace e2e_bench {
namespace {

// The samples taken before the trigger is armed: the delay's time at the
// rate, within 0..depth.
std::uint64_t pre_trigger_samples(std::int64_t delay_fs, std::uint64_t rate_hz, std::uint64_t depth) {
    // A zero or negative delay means no pre-trigger span, and returning here keeps a negative
    // value out of the unsigned product.
    if (delay_fs <= 0)
        return 0;
    // 1 ms at 200 MHz is past 2^64 femtosecond-hertz.
    const unsigned __int128 samples = static_cast<unsigned __int128>(delay_fs) * rate_hz / 1'000'000'000'000'000u;
    // Example: 1 ms (10^12 fs) at 200 MHz gives 200000 samples, clamped to 1000 at depth 1000.
    return static_cast<std::uint64_t>(std::min<unsigned __int128>(samples, depth));
}

// The first sample at or after `from` at which the square wave rises.
std::uint64_t first_rising_edge(std::uint64_t period, std::uint64_t from) {
    const std::uint64_t first = period / 2;
    if (from <= first)
        return first;
    // Rounds up to the next whole period past the first edge: period 10 from sample 23 gives 5 +
    // ceil(18/10) * 10 = 25.
    return first + (from - first + period - 1) / period * period;
}

}  // namespace

RareEdge rare_edge(std::uint64_t period, std::uint64_t rate_hz, std::uint64_t depth) {
    RareEdge edge{.period = period, .pre_trigger = pre_trigger_samples(trigger_delay_fs, rate_hz, depth)};
    edge.edge = first_rising_edge(period, edge.pre_trigger);
    // With period 4000000 and 1000 pre-trigger samples, the edge is at 2000000, which is 10 ms at
    // 200 MHz.
    edge.wait_seconds = static_cast<double>(edge.edge) / static_cast<double>(rate_hz);
    return edge;
}

std::optional<std::uint64_t> parse_rare_edge_period(const std::string& text) {
    std::uint64_t period = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), period);
    // Fails on empty or non-numeric text, trailing characters such as "12x", a value past 64 bits,
    // or a period below 2.
    if (ec != std::errc() || end != text.data() + text.size() || period < 2)
        return std::nullopt;
    return period;
}

std::vector<std::string> rare_edge_emulator_options(std::uint64_t period) {
    return {"--signal", "square:0:" + std::to_string(period)};
}

std::string describe_rare_edge(const RareEdge& edge) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "D0 a square wave of %llu samples: the trigger takes its rising edge at sample %llu, the first at "
                  "or after the %llu pre-trigger samples, %.3f ms into each run",
                  static_cast<unsigned long long>(edge.period), static_cast<unsigned long long>(edge.edge),
                  static_cast<unsigned long long>(edge.pre_trigger), 1e3 * edge.wait_seconds);
    return line;
}

}  // namespace e2e_bench
