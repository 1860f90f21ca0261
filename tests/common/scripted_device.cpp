/*
 * Implements a scripted device for tests: most device calls append a text record to calls_,
 * settings are stored so later reads see them, and captures are taken from a queue of Acquisition
 * entries pushed in advance. mutex_ guards the records, counters and queue and pairs with
 * changed_, which is notified on each change so held captures and wait_for_acquires recheck.
 * trigger_mutex_ guards only the trigger config. In take, a capture may be held until a stop, a
 * counted change or a given request number, then stamped with the settings in force.
 */
#include "scripted_device.h"

#include <fmt/format.h>

namespace morvane_test {

void ScriptedDevice::push_acquisition(Acquisition acquisition) {
    std::lock_guard lock(mutex_);
    acquisitions_.push_back(std::move(acquisition));
}

void ScriptedDevice::refuse_settings(std::string message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
}

std::vector<std::string> ScriptedDevice::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedDevice::acquire_count() const {
    std::lock_guard lock(mutex_);
    return acquires_;
}

// Returns false if the limit passes before acquires_ reaches count; take notifies changed_ after
// each increment.
bool ScriptedDevice::wait_for_acquires(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return acquires_ >= count; });
}

// Takes mutex_ itself, so callers record before locking mutex_, as set_rate and set_depth do.
void ScriptedDevice::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

Status ScriptedDevice::set_rate(std::uint64_t rate_hz) {
    record(fmt::format("set_rate {}", rate_hz));
    std::lock_guard lock(mutex_);
    // A refusal leaves rate_ and the change count untouched and returns the message as the error.
    if (!refusal_.empty()) {
        return fail_with(refusal_);
    }
    rate_ = rate_hz;
    ++changes_;
    changed_.notify_all();
    return {};
}

Status ScriptedDevice::set_depth(std::uint64_t depth) {
    record(fmt::format("set_depth {}", depth));
    std::lock_guard lock(mutex_);
    if (!refusal_.empty()) {
        return fail_with(refusal_);
    }
    depth_ = depth;
    ++changes_;
    changed_.notify_all();
    return {};
}

Status ScriptedDevice::set_trigger_source(std::string source) {
    record("set_trigger_source " + source);
    // A source the layout cannot resolve is refused before trigger_ is touched, so the old source
    // stays.
    if (!layout.resolve(source)) {
        return fail_with("no channel " + source);
    }
    {
        std::lock_guard lock(trigger_mutex_);
        trigger_.source = std::move(source);
    }
    count_change();
    return {};
}

void ScriptedDevice::clear_trigger_source() {
    record("clear_trigger_source");
    {
        std::lock_guard lock(trigger_mutex_);
        trigger_.source.reset();
    }
    count_change();
}

void ScriptedDevice::set_trigger_level(float level) {
    record(fmt::format("set_trigger_level {}", level));
    {
        std::lock_guard lock(trigger_mutex_);
        trigger_.level = level;
    }
    count_change();
}

void ScriptedDevice::set_trigger_edge_dir(TriggerEdgeDir dir) {
    record(fmt::format("set_trigger_edge_dir {}", dir));
    {
        std::lock_guard lock(trigger_mutex_);
        trigger_.edge_dir = dir;
    }
    count_change();
}

void ScriptedDevice::set_trigger_delay(std::int64_t delay_fs) {
    record(fmt::format("set_trigger_delay {}", delay_fs));
    {
        std::lock_guard lock(trigger_mutex_);
        trigger_.delay_fs = delay_fs;
    }
    count_change();
}

std::int64_t ScriptedDevice::get_trigger_delay() const {
    std::lock_guard lock(trigger_mutex_);
    return trigger_.delay_fs;
}

TriggerConfig ScriptedDevice::get_trigger_config() const {
    std::lock_guard lock(trigger_mutex_);
    return trigger_;
}

Status ScriptedDevice::set_threshold(const std::string& line, float volts) {
    record(fmt::format("set_threshold {} {}", line, volts));
    const auto channel = layout.resolve(line);
    // Only lines resolving to a digital channel are accepted; nothing is stored, so the change
    // count alone shows acceptance.
    if (!channel || channel->kind != ByteKind::Digital) {
        return fail_with("no digital line " + line);
    }
    count_change();
    return {};
}

void ScriptedDevice::start() {
    record("start");
    running_ = true;
    one_shot_ = false;
    forced_ = false;
    armed_ = true;
    count_change();
}

void ScriptedDevice::single() {
    record("single");
    running_ = true;
    one_shot_ = true;
    forced_ = false;
    armed_ = true;
    count_change();
}

void ScriptedDevice::force() {
    record("force");
    forced_ = true;
    armed_ = true;
    // A force while stopped starts a one-shot run; while running it keeps the current mode.
    if (!running_) {
        running_ = true;
        one_shot_ = true;
    }
    count_change();
}

void ScriptedDevice::stop() {
    record("stop");
    running_ = false;
    armed_ = false;
    // Wakes any capture held in take, since aborts_ moves and aborted() turns true there.
    abort_acquisition();
    count_change();
}

// Unlike stop, neither aborts a held capture nor counts a change.
void ScriptedDevice::disarm() {
    record("disarm");
    running_ = false;
    armed_ = false;
}

void ScriptedDevice::clear_force() {
    record("clear_force");
    forced_ = false;
}

// Returns the value before incrementing. The notify is sent under the lock, so a waiting take
// rechecks only after the increment: with until_request = 0, the first call returns 0, sequence_
// becomes 1 and the wait ends.
std::uint32_t ScriptedDevice::next_sequence() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
    return sequence_.fetch_add(1);
}

Result<Capture> ScriptedDevice::acquire() {
    return take("acquire", std::nullopt);
}

std::uint64_t ScriptedDevice::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

// The running callback runs before the capture is taken; changes_seen makes the capture stale if
// any change was counted since.
Result<Capture> ScriptedDevice::acquire_ahead(std::uint64_t changes_seen, const std::function<void()>& running) {
    running();
    return take("acquire_ahead", changes_seen);
}

void ScriptedDevice::abandon_capture_ahead() {
    record("abandon_capture_ahead");
    count_change();
}

void ScriptedDevice::count_change() {
    std::lock_guard lock(mutex_);
    ++changes_;
    changed_.notify_all();
}

Result<Capture> ScriptedDevice::take(const char* call, std::optional<std::uint64_t> unchanged_since) {
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    ++acquires_;
    // Baseline for aborted(): any abort_acquisition after this point ends a held wait.
    const std::size_t aborts_before = aborts_;
    const auto aborted = [&] { return aborts_ != aborts_before; };
    const auto stale = [&] { return unchanged_since && changes_ != *unchanged_since; };
    const auto ended_early = [&] { return aborted() || stale(); };
    changed_.notify_all();
    // Example: the caller saw 5 changes and a setting since raised the count to 6, so an empty
    // stale capture returns at once without consuming the queue.
    if (stale()) {
        Capture ended;
        ended.stale = true;
        return ended;
    }
    if (acquisitions_.empty()) {
        return Capture{};
    }
    Acquisition next = std::move(acquisitions_.front());
    acquisitions_.pop_front();
    if (next.hold_until_abort) {
        // The wait releases mutex_, so stop, abort_acquisition or count_change can run and wake
        // it.
        changed_.wait(lock, ended_early);
    }
    if (next.until_request) {
        changed_.wait(lock, [&] { return sequence_ > *next.until_request || ended_early(); });
    }
    if (next.outcome && next.stamp_settings) {
        // As the real device does: the capture carries the settings it ran
        // with, and a stop leaves nothing of it to deliver.
        Capture& capture = next.outcome.value();
        capture.rate_hz = rate_;
        capture.trigger = get_trigger_config();
        capture.forced = capture.forced || forced_;
        capture.stopped = capture.stopped || aborted();
        // A stop wins over staleness: a capture marked stopped is never also marked stale.
        capture.stale = !capture.stopped && stale();
    }
    return std::move(next.outcome);
}

void ScriptedDevice::abort_acquisition() {
    std::lock_guard lock(mutex_);
    ++aborts_;
    changed_.notify_all();
}

void ScriptedDevice::request_shutdown() {
    record("request_shutdown");
    shutdown_ = true;
    // Ends any held capture, then counts a change so change-based waits recheck too.
    abort_acquisition();
    count_change();
}

void ScriptedDevice::reset_for_new_client() {
    record("reset_for_new_client");
    shutdown_ = false;
    running_ = false;
    one_shot_ = false;
    forced_ = false;
    armed_ = false;
    // The next next_sequence call returns 0 again.
    sequence_ = 0;
    count_change();
}

}  // namespace morvane_test
