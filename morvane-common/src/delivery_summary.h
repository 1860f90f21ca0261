#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace morvane_common {

// Sums up the waveforms a client takes, so that the log says how a session
// goes without a line per waveform: a line at most once a period, made when
// a waveform goes out, and none while none do.
class DeliverySummary {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeliverySummary(Clock::duration period = std::chrono::seconds(10)) : period_(period) {}

    // Counts one waveform of `bytes` sent at `now`; the line that sums up
    // the period it ends, if it ends one.
    std::optional<std::string> delivered(std::size_t bytes, Clock::time_point now);
    // The line for the waveforms counted since the last one, if any.
    std::optional<std::string> rest(Clock::time_point now);

private:
    std::string line(Clock::time_point now) const;

    Clock::duration period_;
    std::optional<Clock::time_point> since_;
    std::uint64_t waveforms_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace morvane_common
