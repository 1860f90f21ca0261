/*
 * Counts waveforms and bytes over a period. When a delivery lands at or past the period's end, it
 * returns one summary line and starts a new period at that moment; rest flushes whatever remains.
 */
#include "delivery_summary.h"

#include <fmt/format.h>

namespace morvane_common {

std::optional<std::string> DeliverySummary::delivered(std::size_t bytes, Clock::time_point now) {
    if (!since_) {
        since_ = now;
    }
    ++waveforms_;
    bytes_ += bytes;
    // With the 10 s default, a delivery 9 s in returns nothing, and one at 10 s returns the line
    // for everything counted, itself included.
    if (now - *since_ < period_) {
        return std::nullopt;
    }
    return rest(now);
}

std::optional<std::string> DeliverySummary::rest(Clock::time_point now) {
    if (waveforms_ == 0) {
        return std::nullopt;
    }
    std::string text = line(now);
    since_ = now;
    waveforms_ = 0;
    bytes_ = 0;
    return text;
}

std::string DeliverySummary::line(Clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - *since_;
    // Guards against a zero elapsed time, as when rest follows the first delivery at the same
    // instant.
    const double rate = elapsed.count() > 0.0 ? static_cast<double>(waveforms_) / elapsed.count() : 0.0;
    return fmt::format("Delivered {} waveform{} ({:.1f} MB) in the last {:.1f} s: {:.1f} waveforms/s", waveforms_,
                       waveforms_ == 1 ? "" : "s", static_cast<double>(bytes_) / 1e6, elapsed.count(), rate);
}

}  // namespace morvane_common
