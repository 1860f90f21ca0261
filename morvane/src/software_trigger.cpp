/*
 * Finds a trigger edge in a capture in software. The configured source is parsed into a letter and
 * an index, which choose between an analog search against an 8-bit threshold and a digital search
 * on one line. Both searches start from the level a TriggerStateCache holds for the same trigger
 * settings. The level the capture ends on is stored back under that key for the next capture.
 */
#include "software_trigger.h"

#include "log.h"
#include "trigger.h"

#include <cmath>
#include <string_view>

namespace morvane {

namespace {

std::string_view level_text(std::uint8_t level) {
    switch (level) {
    case 0:
        return "low";
    case 1:
        return "high";
    default:
        return "unknown";
    }
}

}  // namespace

// NaN is tested first because every comparison with it is false and converting it to an integer is
// undefined. For example, 0.5 gives 127.5, truncated to 127; 1.2 gives 255; -0.1 gives 0.
std::uint8_t analog_threshold(float level) {
    if (std::isnan(level))
        return 0;
    const float scaled = level * 255.0f;
    if (scaled <= 0.0f)
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(scaled);
}

std::optional<std::uint64_t> search_software_trigger(const morvane_common::Capture& capture,
                                                     const morvane_common::TriggerConfig& config,
                                                     TriggerStateCache& state,
                                                     std::uint64_t generation) {
    if (!config.source)
        return std::nullopt;
    const auto parsed = morvane_common::parse_channel_hwname(*config.source);
    if (!parsed)
        return std::nullopt;
    const auto [letter, index] = *parsed;

    auto key = TriggerStateKey::from(config);
    // 0 means low and 1 means high; any other value is logged as unknown.
    const std::uint8_t previous = state.previous_level(key);

    morvane_common::TriggerSearchResult result;
    // Letters match in either case; any other letter returns none without touching the stored
    // level.
    if (letter == U'A' || letter == U'a')
        result = morvane_common::find_trigger_analog(capture.data, capture.unit_size, index,
                                                     analog_threshold(config.level),
                                                     config.edge_dir, previous);
    else if (letter == U'D' || letter == U'd')
        result = morvane_common::find_trigger_digital(capture.data, capture.unit_size, index,
                                                      config.edge_dir, previous);
    else
        return std::nullopt;

    // Only a known level, 0 or 1, is stored; otherwise the level held before is left for the next
    // capture.
    if (result.last_level <= 1)
        state.remember(std::move(key), result.last_level == 1, generation);
    if (!result.found)
        return std::nullopt;
    morvane_common::log::get("morvane::sigrok_device")
        .info("Software trigger fired at sample {} (prev_state={})", result.index,
              level_text(previous));
    return result.index;
}

}  // namespace morvane
