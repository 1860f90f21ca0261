#pragma once

#include "types.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace morvane {

// The trigger settings under which a capture's last level was measured.
struct TriggerStateKey {
    std::optional<std::string> source;
    float level = 0.0f;
    morvane_common::TriggerEdgeDir edge_dir = morvane_common::TriggerEdgeDir::Rising;

    static TriggerStateKey from(const morvane_common::TriggerConfig& config);

    // Levels compare as floats: NaN never matches, 0.0 matches -0.0.
    bool matches(const TriggerStateKey& other) const;
};

// The level of the trigger line in the last frame of the previous capture,
// so that the software search can find an edge across two captures.
class TriggerStateCache {
public:
    // The remembered level when `key` matches: 0 low, 1 high, 2 unknown.
    std::uint8_t previous_level(const TriggerStateKey& key) const;
    // Counts the calls of forget; a capture takes it when it starts.
    std::uint64_t generation() const;
    // Keeps the level unless the cache was forgotten since `generation` was
    // taken: a capture that ends after a START must not bring back the level
    // that START dropped.
    void remember(TriggerStateKey key, bool level, std::uint64_t generation);
    void forget();

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::optional<std::pair<TriggerStateKey, bool>> state_;
};

}  // namespace morvane
