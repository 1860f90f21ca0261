#pragma once

#include "capture_buffer.h"
#include "device.h"
#include "gvariant_list.h"
#include "result.h"
#include "sigrok_handles.h"
#include "trigger_state.h"

#include <libsigrok/libsigrok.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// The instrument behind the server: one libsigrok device, opened once and
// kept for the life of the process, driven through one libsigrok session.
class SigrokDevice final : public morvane_common::BridgeDevice {
public:
    // Opens the device of the libsigrok driver `driver_name` with serial
    // number `serial`, or the first one found when none is given. In analog
    // mode every 8 logic lines are presented as one 8-bit channel.
    static morvane_common::Result<std::unique_ptr<SigrokDevice>> open(
        const std::string& driver_name, const std::optional<std::string>& serial,
        bool analog_mode);

    ~SigrokDevice() override;
    SigrokDevice(const SigrokDevice&) = delete;
    SigrokDevice& operator=(const SigrokDevice&) = delete;

    morvane_common::Status set_pattern_mode(const std::string& mode);
    // The values the device supports for a libsigrok configuration key.
    morvane_common::Result<std::vector<std::uint64_t>> get_config_list_uint64(
        std::uint32_t key) const;
    // The bounds the device gives for a libsigrok configuration key.
    morvane_common::Result<Uint64Range> get_config_range_uint64(std::uint32_t key) const;
    // Replaces the lists that sample_rates and sample_depths return; only
    // before the device is shared.
    void set_sample_lists(std::vector<std::uint64_t> rates, std::vector<std::uint64_t> depths);

    const morvane_common::DeviceInfo& device_info() const override { return info_; }
    const std::vector<std::uint64_t>& sample_rates() const override { return rates_; }
    const std::vector<std::uint64_t>& sample_depths() const override { return depths_; }
    std::uint16_t analog_channel_count() const override { return analog_channels_; }
    std::uint16_t digital_channel_count() const override { return digital_channels_; }
    std::uint16_t logic_line_count() const override { return logic_lines_; }

    morvane_common::Status set_rate(std::uint64_t rate_hz) override;
    morvane_common::Status set_depth(std::uint64_t depth) override;
    std::uint64_t current_rate() const override { return rate_hz_.load(); }
    void set_trigger_source(std::string source) override;
    void set_trigger_level(float level) override;
    void set_trigger_edge_dir(morvane_common::TriggerEdgeDir dir) override;
    void set_trigger_delay(std::int64_t delay_fs) override;
    std::int64_t get_trigger_delay() const override;
    morvane_common::TriggerConfig get_trigger_config() const override;

    void start() override;
    void single() override;
    void force() override;
    void stop() override;
    bool is_running() const override { return running_.load(); }
    bool is_armed() const override { return armed_.load(); }
    bool is_one_shot() const override { return one_shot_.load(); }
    bool is_forced() const override { return forced_.load(); }
    void disarm() override;
    void clear_force() override { forced_.store(false); }
    std::uint32_t next_sequence() override { return sequence_.fetch_add(1); }

    morvane_common::Result<morvane_common::Capture> acquire() override;

    void request_shutdown() override;
    bool shutdown_requested() const override { return shutdown_.load(); }
    void reset_for_new_client() override;

private:
    SigrokDevice() = default;

    // Installs this capture's hardware trigger, or removes the previous one
    // when none applies, so the driver never waits for a stale edge.
    void apply_hardware_trigger(const morvane_common::TriggerConfig& config, bool forced);
    // Empties the buffer and makes room for the configured depth.
    morvane_common::Status prepare_buffer();

    morvane_common::DeviceInfo info_;
    std::vector<std::uint64_t> rates_;
    std::vector<std::uint64_t> depths_;
    std::uint16_t digital_channels_ = 0;
    std::uint16_t analog_channels_ = 0;
    std::uint16_t logic_lines_ = 0;

    // Declared before the session, which points at it, so it outlives it.
    SharedCaptureBuffer capture_;
    // Destroyed in reverse order: trigger, session, then the context, which
    // closes the device.
    ContextHandle context_;
    sr_dev_driver* driver_ = nullptr;
    sr_dev_inst* sdi_ = nullptr;
    SessionHandle session_;
    TriggerHandle trigger_;

    std::atomic<std::uint64_t> rate_hz_{0};
    // The last depth accepted, to size the capture buffer before it fills.
    std::atomic<std::uint64_t> depth_{0};

    mutable std::mutex trigger_config_mutex_;
    morvane_common::TriggerConfig trigger_config_;
    TriggerStateCache trigger_state_;

    std::atomic<bool> running_{false};
    std::atomic<bool> one_shot_{false};
    std::atomic<bool> forced_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> shutdown_{false};
    std::atomic<std::uint32_t> sequence_{0};
    // Counts stop and request_shutdown calls, so that acquire can tell one
    // that came before libsigrok's session was running and was lost.
    std::atomic<std::uint64_t> stop_requests_{0};
};

}  // namespace morvane
