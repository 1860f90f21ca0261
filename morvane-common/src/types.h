#pragma once

#include "sample_bytes.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane_common {

// Identity of the opened instrument.
struct DeviceInfo {
    std::string vendor;
    std::string model;
    std::string serial;
    std::string version;

    // "vendor,model,serial,version", as the *IDN? reply carries it.
    std::string to_idn_string() const;

    bool operator==(const DeviceInfo&) const = default;
};

enum class TriggerEdgeDir : std::uint8_t {
    Rising = 0,
    Falling = 1,
    Any = 2,
};

// Accepts exactly "RISING", "FALLING" or "ANY".
std::optional<TriggerEdgeDir> from_scpi(std::string_view text);

// "Rising", "Falling" or "Any".
std::string_view to_string(TriggerEdgeDir dir);

struct TriggerConfig {
    // Channel name as the client sent it; absent until first set.
    std::optional<std::string> source;
    std::int64_t delay_fs = 1'000'000'000'000;
    float level = 0.0f;
    TriggerEdgeDir edge_dir = TriggerEdgeDir::Rising;
};

// The result of one acquisition.
struct Capture {
    // Frames back to back, oldest first, unit_size bytes each.
    SampleBytes data;
    // Frame index of the trigger point; meaningful only when triggered.
    std::uint64_t trigger_sample = 0;
    std::uint16_t unit_size = 0;
    bool triggered = false;

    // The settings the capture ran with, fixed when it started: the rate as
    // the device ran it, the depth asked for and the trigger settings. The
    // header describes the capture by these, whatever changed since.
    std::uint64_t rate_hz = 0;
    std::uint64_t depth = 0;
    TriggerConfig trigger{};
    // Delivered whatever the trigger: forced before or during the capture.
    bool forced = false;
    // Ended early by a stop or the session's end: nothing of it is delivered
    // and the run flags are left as the stop set them.
    bool stopped = false;
    // A capture ahead ended early by any other change: no longer what the
    // next request takes, which takes one afresh.
    bool stale = false;

    // Number of whole frames in data; 0 when unit_size is 0.
    std::uint64_t frame_count() const { return unit_size == 0 ? 0 : data.size() / unit_size; }
};

// A channel name such as "D3" or "a12": the letter as written and the index.
std::optional<std::pair<char32_t, std::uint64_t>> parse_channel_hwname(std::string_view text);

}  // namespace morvane_common

template <>
struct fmt::formatter<morvane_common::TriggerEdgeDir> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(morvane_common::TriggerEdgeDir dir, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(morvane_common::to_string(dir), ctx);
    }
};
