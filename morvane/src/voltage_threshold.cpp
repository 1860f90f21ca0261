#include "voltage_threshold.h"

#include "glib_handles.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace morvane {

std::vector<double> parse_threshold_levels(GVariant* variant) {
    std::vector<double> levels;
    if (variant == nullptr || std::string_view(g_variant_get_type_string(variant)) != "a(dd)")
        return levels;
    const gsize n = g_variant_n_children(variant);
    for (gsize i = 0; i < n; ++i) {
        double low = 0;
        double high = 0;
        g_variant_get_child(variant, i, "(dd)", &low, &high);
        if (low == high && std::isfinite(low))
            levels.push_back(low);
    }
    std::sort(levels.begin(), levels.end());
    return levels;
}

std::optional<ThresholdChoice> nearest_threshold(const std::vector<double>& levels, double volts) {
    if (levels.empty() || !std::isfinite(volts))
        return std::nullopt;
    // The first level not below `volts`, or the one before it if nearer; a
    // value halfway between two goes up.
    auto nearest = std::lower_bound(levels.begin(), levels.end(), volts);
    if (nearest == levels.end() ||
        (nearest != levels.begin() && volts - *(nearest - 1) < *nearest - volts))
        --nearest;
    // Within half a step beyond an end level, the value rounds to it.
    const std::size_t n = levels.size();
    const double below = n > 1 ? (levels[1] - levels[0]) / 2 : 0.0;
    const double above = n > 1 ? (levels[n - 1] - levels[n - 2]) / 2 : 0.0;
    const bool clamped = volts < levels.front() - below || volts > levels.back() + above;
    return ThresholdChoice{*nearest, clamped};
}

}  // namespace morvane
