#pragma once

#include "types.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvane_common {

// Channel levels as the search takes and gives them.
inline constexpr std::uint8_t level_low = 0;
inline constexpr std::uint8_t level_high = 1;
inline constexpr std::uint8_t level_unknown = 2;

struct TriggerSearchResult {
    bool found = false;
    // Frame of the first sample at the new level; meaningful only when found.
    std::uint64_t index = 0;
    // Level in the last frame, or the previous level echoed on invalid
    // arguments.
    std::uint8_t last_level = level_unknown;

    bool operator==(const TriggerSearchResult&) const = default;
};

// The first edge of byte `channel` of each `stride`-byte frame against
// `threshold` (high when at or above it). `previous` is the level the last
// capture ended on, or level_unknown.
TriggerSearchResult find_trigger_analog(std::span<const std::uint8_t> data, std::size_t stride, std::size_t channel,
                                        std::uint8_t threshold, TriggerEdgeDir edge, std::uint8_t previous);

// The first edge of logic line `line` (bit line % 8 of byte line / 8 of each
// frame).
TriggerSearchResult find_trigger_digital(std::span<const std::uint8_t> data, std::size_t stride, std::size_t line,
                                         TriggerEdgeDir edge, std::uint8_t previous);

}  // namespace morvane_common
