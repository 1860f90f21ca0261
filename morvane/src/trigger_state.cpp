/*
 * Holds one remembered trigger-line level behind a mutex, tagged with the trigger settings it was
 * measured under, plus a generation count that each forget raises.
 */
#include "trigger_state.h"

namespace morvane {

TriggerStateKey TriggerStateKey::from(const morvane_common::TriggerConfig& config) {
    return {config.source, config.level, config.edge_dir};
}

bool TriggerStateKey::matches(const TriggerStateKey& other) const {
    return level == other.level && source == other.source && edge_dir == other.edge_dir;
}

std::uint8_t TriggerStateCache::previous_level(const TriggerStateKey& key) const {
    std::lock_guard lock(mutex_);
    if (state_ && state_->first.matches(key))
        return state_->second ? 1 : 0;
    return 2;
}

std::uint64_t TriggerStateCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void TriggerStateCache::remember(TriggerStateKey key, bool level, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A generation taken before the latest forget no longer equals generation_, so that capture's
    // level is dropped; emplace replaces any level already held.
    if (generation == generation_)
        state_.emplace(std::move(key), level);
}

void TriggerStateCache::forget() {
    std::lock_guard lock(mutex_);
    state_.reset();
    ++generation_;
}

}  // namespace morvane
