#pragma once

#include <glib.h>

#include <optional>
#include <vector>

namespace morvane {

// The levels a driver lists for its voltage threshold: an "a(dd)" array of
// (low, high) pairs, of which those with low equal to high are one level
// each. Ascending; empty for any other shape. The variant stays the caller's.
std::vector<double> parse_threshold_levels(GVariant* variant);

struct ThresholdChoice {
    double level = 0;
    // The value asked for lay beyond the range the levels cover, by more
    // than rounding to the end level explains.
    bool clamped = false;
};

// The level for `volts`, as a scope's control takes it: rounded to the
// nearest of the ascending `levels` (a value halfway between two goes up)
// and held within them. None when `volts` is not a finite number or
// nothing is listed.
std::optional<ThresholdChoice> nearest_threshold(const std::vector<double>& levels, double volts);

}  // namespace morvane
