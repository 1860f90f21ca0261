#pragma once

#include <libsigrok/libsigrok.h>

#include <cstdint>

namespace morvane {

// The samples a triggered capture keeps before its trigger, as a scope's
// horizontal position sets them: delay_fs × rate_hz / 10^15, rounded down,
// and at most the capture's depth; none for a delay of zero or less.
std::uint64_t pre_trigger_samples(std::int64_t delay_fs, std::uint64_t rate_hz,
                                  std::uint64_t depth);

// `samples` as the nearest whole percent of `depth`; 0 of a depth of 0.
std::uint64_t nearest_percent(std::uint64_t samples, std::uint64_t depth);

// Asks the driver behind `sdi` to keep `samples` of its next capture of
// `depth` before the trigger: through the analyzer's own call, or, for a
// device of another driver, as a capture ratio where it takes one.
void offer_pre_trigger(sr_dev_inst* sdi, std::uint64_t samples, std::uint64_t depth);

}  // namespace morvane
