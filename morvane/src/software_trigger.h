#pragma once

#include "trigger_state.h"
#include "types.h"

#include <cstdint>
#include <optional>

namespace morvane {

// The 8-bit threshold of an analog trigger level given as a fraction of full
// scale: level × 255, clamped to 0..255, truncated; NaN gives 0.
std::uint8_t analog_threshold(float level);

// Searches a capture without a hardware trigger position for the configured
// edge, continuing from the level the previous capture under the same
// settings ended on, and remembers this capture's last level in `state`
// unless the state was forgotten since the capture started, when it had
// `generation`. Returns the trigger frame, or none.
std::optional<std::uint64_t> search_software_trigger(const morvane_common::Capture& capture,
                                                     const morvane_common::TriggerConfig& config,
                                                     TriggerStateCache& state,
                                                     std::uint64_t generation);

}  // namespace morvane
