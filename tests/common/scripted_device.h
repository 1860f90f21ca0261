#pragma once

#include "device.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane_test {

using namespace morvane_common;

// One programmed answer of acquire().
struct Acquisition {
    Result<Capture> outcome = Capture{};
    // Block in acquire() until stop() or request_shutdown() is called; taken
    // ahead, until anything changes.
    bool hold_until_abort = false;
    // Fill in the settings the capture ran with from the device's own.
    bool stamp_settings = true;
    // End only once the request of this sequence number has come (or as
    // hold_until_abort would): a capture ahead still running when its
    // request comes, as on an analyzer whose start outlasts the client's
    // round trip.
    std::optional<std::uint32_t> until_request = std::nullopt;
};

// A BridgeDevice driven by the test: run flags and the change count as the
// real device keeps them, acquisitions (ahead or not) answered from one queue
// (an empty capture once it runs dry), and every non-query call recorded.
class ScriptedDevice : public BridgeDevice {
public:
    DeviceInfo info{"Tandrel", "VexloPro", "", "1.0"};
    std::vector<std::uint64_t> rates{1'000'000, 10'000'000, 100'000'000};
    std::vector<std::uint64_t> depths{1'000, 10'000};
    std::uint16_t analog_channels = 0;
    std::uint16_t digital_channels = 16;
    // Changed by tests while the data thread reads it.
    std::atomic<std::uint16_t> logic_lines{16};
    FrameLayout layout = FrameLayout::uniform(ByteKind::Digital, 16);

    void push_acquisition(Acquisition acquisition);
    // Makes set_rate or set_depth fail with this message.
    void refuse_settings(std::string message);
    std::vector<std::string> calls() const;
    std::size_t acquire_count() const;
    // Waits (generously) until acquire() or acquire_ahead() has been entered
    // count times in all.
    bool wait_for_acquires(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    const DeviceInfo& device_info() const override { return info; }
    const std::vector<std::uint64_t>& sample_rates() const override { return rates; }
    const std::vector<std::uint64_t>& sample_depths() const override { return depths; }
    std::uint16_t analog_channel_count() const override { return analog_channels; }
    std::uint16_t digital_channel_count() const override { return digital_channels; }
    std::uint16_t logic_line_count() const override { return logic_lines; }
    const FrameLayout& frame_layout() const override { return layout; }

    Status set_rate(std::uint64_t rate_hz) override;
    Status set_depth(std::uint64_t depth) override;
    std::uint64_t current_rate() const override { return rate_; }
    std::uint64_t current_depth() const override { return depth_; }
    Status set_trigger_source(std::string source) override;
    void clear_trigger_source() override;
    void set_trigger_level(float level) override;
    void set_trigger_edge_dir(TriggerEdgeDir dir) override;
    void set_trigger_delay(std::int64_t delay_fs) override;
    std::int64_t get_trigger_delay() const override;
    TriggerConfig get_trigger_config() const override;
    Status set_threshold(const std::string& line, float volts) override;

    void start() override;
    void single() override;
    void force() override;
    void stop() override;
    bool is_running() const override { return running_; }
    bool is_armed() const override { return armed_; }
    bool is_one_shot() const override { return one_shot_; }
    bool is_forced() const override { return forced_; }
    void disarm() override;
    void clear_force() override;
    std::uint32_t next_sequence() override;

    Result<Capture> acquire() override;
    std::uint64_t changes() const override;
    Result<Capture> acquire_ahead(std::uint64_t changes_seen, const std::function<void()>& running) override;
    void abandon_capture_ahead() override;
    void request_shutdown() override;
    bool shutdown_requested() const override { return shutdown_; }
    void reset_for_new_client() override;

    void set_sequence(std::uint32_t value) { sequence_ = value; }

private:
    void record(std::string call);
    void abort_acquisition();
    void count_change();
    // One programmed answer; one a stop ended comes back stopped, and one
    // taken ahead that the change count moved away from `unchanged_since`
    // without a stop, stale.
    Result<Capture> take(const char* call, std::optional<std::uint64_t> unchanged_since);

    std::atomic<bool> running_{false};
    std::atomic<bool> one_shot_{false};
    std::atomic<bool> forced_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> shutdown_{false};
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<std::uint64_t> depth_{0};

    mutable std::mutex trigger_mutex_;
    TriggerConfig trigger_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Acquisition> acquisitions_;
    std::vector<std::string> calls_;
    std::string refusal_;
    std::size_t acquires_ = 0;
    std::size_t aborts_ = 0;
    std::uint64_t changes_ = 0;
};

}  // namespace morvane_test
