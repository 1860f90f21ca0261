/*
 * Turns a TriggerConfig into a libsigrok trigger for an edge on one logic channel. The result is
 * one of three alternatives in a variant. It is a TriggerHandle ready to be set on a session, or
 * HardwareTriggerSkipped when there is no source or the source is analog. Otherwise it is an Error
 * saying why the source name or a libsigrok call failed.
 */
#include "hardware_trigger.h"

#include "glib_list.h"
#include "log.h"

#include <fmt/format.h>

namespace morvane {

namespace {

// TriggerEdgeDir's numbers line up with SR_TRIGGER_RISING, _FALLING, _EDGE.
int match_type(morvane_common::TriggerEdgeDir dir) {
    return static_cast<int>(dir) + SR_TRIGGER_RISING;
}

morvane_common::Error error(std::string message) {
    return morvane_common::Error{std::move(message)};
}

}  // namespace

HardwareTriggerSetup build_hardware_trigger(const morvane_common::TriggerConfig& config,
                                            const GSList* channels) {
    if (!config.source)
        return HardwareTriggerSkipped{};
    const std::string& source = *config.source;
    const auto parsed = morvane_common::parse_channel_hwname(source);
    // The analog case is checked before a parse failure: an analog source is skipped quietly,
    // while a name that does not parse at all is an error.
    if (parsed && (parsed->first == U'A' || parsed->first == U'a')) {
        morvane_common::log::get("morvane::sigrok_device")
            .debug("Trigger source '{}' is analog \u2014 skipping hardware trigger (software "
                   "fallback will be used)",
                   source);
        return HardwareTriggerSkipped{};
    }
    if (!parsed)
        return error("Invalid channel name: " + source);
    const auto [letter, index] = *parsed;
    if (letter != U'D' && letter != U'd')
        return error(fmt::format("Unknown channel type prefix: {}", static_cast<char>(letter)));

    sr_channel* channel = nullptr;
    std::uint64_t logic_count = 0;
    // The index counts logic channels only, skipping others in the list: with D0, A0, D1, index 1
    // picks D1. The loop keeps counting so the error can say how many logic channels there are.
    for (auto* candidate : gslist_iter<sr_channel>(channels)) {
        if (candidate->type != SR_CHANNEL_LOGIC)
            continue;
        if (logic_count == index && channel == nullptr)
            channel = candidate;
        ++logic_count;
    }
    if (channel == nullptr)
        return error(fmt::format("Channel '{}' not found (only {} channels of that type)", source,
                                 logic_count));

    // TriggerHandle owns the trigger, so each later error return frees it.
    TriggerHandle trigger(sr_trigger_new("edge_trigger"));
    if (!trigger)
        return error("sr_trigger_new returned null");
    sr_trigger_stage* stage = sr_trigger_stage_add(trigger.get());
    if (stage == nullptr)
        return error("sr_trigger_stage_add returned null");
    const int r = sr_trigger_match_add(stage, channel, match_type(config.edge_dir), config.level);
    if (r != SR_OK)
        return error(fmt::format("sr_trigger_match_add failed: {}", r));
    return trigger;
}

}  // namespace morvane
