#pragma once

#include "args.h"
#include "capture_buffer.h"
#include "capture_waker.h"
#include "device.h"
#include "glib_handles.h"
#include "gvariant_list.h"
#include "result.h"
#include "sigrok_handles.h"
#include "trigger_state.h"

#include <libsigrok/libsigrok.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// Why the analyzer could not be opened, told apart as far as it decides
// what comes next: a bad option ends the run, an absent analyzer is waited
// for, and anything else may mend at a restart.
struct OpenError {
    enum class Kind { Config, Absent, Runtime };
    Kind kind = Kind::Runtime;
    std::string message;
};

// The instrument behind the server: one libsigrok device, opened once and
// kept for the life of the process, driven through one libsigrok session.
class SigrokDevice final : public morvane_common::BridgeDevice {
public:
    // Opens the device of the libsigrok driver `driver_name` with serial
    // number `serial`, or the first one found when none is given. The ADC
    // mode says which bytes of a frame are presented as 8-bit channels.
    static morvane_common::Result<std::unique_ptr<SigrokDevice>, OpenError> open(
        const std::string& driver_name, const std::optional<std::string>& serial,
        const AdcMode& adc_mode);

    ~SigrokDevice() override;
    SigrokDevice(const SigrokDevice&) = delete;
    SigrokDevice& operator=(const SigrokDevice&) = delete;

    // A mode the analyzer does not offer fails with a message that lists
    // the ones it does.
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
    const morvane_common::FrameLayout& frame_layout() const override { return layout_; }

    morvane_common::Status set_rate(std::uint64_t rate_hz) override;
    morvane_common::Status set_depth(std::uint64_t depth) override;
    std::uint64_t current_rate() const override { return rate_hz_.load(); }
    std::uint64_t current_depth() const override { return depth_.load(); }
    morvane_common::Status set_trigger_source(std::string source) override;
    void clear_trigger_source() override;
    void set_trigger_level(float level) override;
    void set_trigger_edge_dir(morvane_common::TriggerEdgeDir dir) override;
    void set_trigger_delay(std::int64_t delay_fs) override;
    std::int64_t get_trigger_delay() const override;
    morvane_common::TriggerConfig get_trigger_config() const override;
    // The analyzer's one threshold for all lines, rounded to a level it
    // lists and held within them.
    morvane_common::Status set_threshold(const std::string& line, float volts) override;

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
    void recycle(morvane_common::SampleBytes storage) override;
    std::uint64_t changes() const override { return changes_.load(); }
    morvane_common::Result<morvane_common::Capture> acquire_ahead(
        std::uint64_t changes_seen, const std::function<void()>& running) override;
    void abandon_capture_ahead() override;

    void request_shutdown() override;
    // Ends the capture in progress, waiting up to `wait_at_most` for it, and
    // closes the analyzer so that its USB interface is free for the next
    // program; for a process about to end.
    void close_for_exit(std::chrono::milliseconds wait_at_most);
    bool shutdown_requested() const override { return shutdown_.load(); }
    void reset_for_new_client() override;

private:
    SigrokDevice() = default;

    // Why a running capture ends before the driver ends it.
    enum class CaptureEnd { None, Stopped, Stale, Forced, OutOfMemory };
    // One run of the libsigrok session, with what it was started under.
    struct CaptureRun {
        std::uint64_t stops_at_start = 0;
        std::uint64_t forces_at_start = 0;
        // A capture ahead: ends as stale once the change count moves on.
        std::optional<std::uint64_t> unchanged_since;
        // Called once the session runs.
        std::function<void()> on_running;
        bool hardware_trigger = false;
        CaptureEnd end = CaptureEnd::None;
    };

    // Counts one change of a setting or of the run state as it goes out of
    // scope: after the change, and after any lock taken for it.
    struct CountedChange {
        SigrokDevice& device;
        ~CountedChange() { device.count_change(); }
    };
    void count_change();

    // One capture, ended early as stale when `unchanged_since` is given and
    // the change count moves away from it; `on_running` is called once the
    // session runs.
    morvane_common::Result<morvane_common::Capture> take_capture(
        std::optional<std::uint64_t> unchanged_since, std::function<void()> on_running);
    // Installs this capture's hardware trigger, or removes the previous one
    // when none applies, so the driver never waits for a stale edge. True
    // when one was installed.
    bool apply_hardware_trigger(const morvane_common::TriggerConfig& config, bool forced);
    // Empties the buffer and makes room for `depth` frames, in the storage
    // given back by an earlier capture where that fits.
    morvane_common::Status prepare_buffer(std::uint64_t depth);
    // Runs the session once for `capture`, whose settings are filled in,
    // and moves what arrived into it.
    morvane_common::Status run_session(morvane_common::Capture& capture, CaptureRun& run);
    // The one place that ends a running capture early; runs on the data
    // thread inside the session's event loop, when the capture's waker is
    // woken.
    void end_capture_if_asked(CaptureRun& run);
    // Wakes the running capture, if any, to look at what was asked of it.
    void wake_capture();
    // Closes the analyzer and opens the one of the same model and serial
    // again, with the client's settings: after a failed capture, which may
    // have been an unplug, and while the analyzer is away. Capture thread only.
    morvane_common::Status reconnect();
    // Programs the rate, depth and pattern mode kept for the analyzer.
    void reapply_settings();
    std::uint64_t rate_as_run() const;

    morvane_common::DeviceInfo info_;
    std::vector<std::uint64_t> rates_;
    std::vector<std::uint64_t> depths_;
    std::uint16_t digital_channels_ = 0;
    std::uint16_t analog_channels_ = 0;
    std::uint16_t logic_lines_ = 0;
    morvane_common::FrameLayout layout_;

    // Declared before the session, which points at it, so it outlives it.
    SharedCaptureBuffer capture_;
    // Storage of an answered capture, for the next capture to fill.
    std::mutex spare_mutex_;
    morvane_common::SampleBytes spare_storage_;
    // Destroyed in reverse order: trigger, session, then the context, which
    // closes the device.
    ContextHandle context_;
    sr_dev_driver* driver_ = nullptr;
    // Null while the analyzer is away; guarded by config_mutex_ once shared.
    sr_dev_inst* sdi_ = nullptr;
    SessionHandle session_;
    TriggerHandle trigger_;
    // The context every capture's session runs in, on the thread taking it.
    MainContextRef capture_context_;
    // Serialises configuration with the start of a capture, so that a
    // capture starts under one set of settings and records those.
    std::mutex config_mutex_;
    // The waker of the capture in progress; null between captures.
    std::mutex waker_mutex_;
    CaptureWaker* waker_ = nullptr;

    std::atomic<std::uint64_t> rate_hz_{0};
    // The last depth accepted, to size the capture buffer before it fills.
    std::atomic<std::uint64_t> depth_{0};
    std::optional<std::string> pattern_mode_;
    // The threshold levels the analyzer takes; none when its threshold is
    // fixed. Fixed once open.
    std::vector<double> threshold_levels_;
    // The level last set, guarded by config_mutex_; the driver's own until
    // then.
    std::optional<double> threshold_;
    // A fixed threshold is said once, at the first request to set it.
    std::atomic<bool> fixed_threshold_told_{false};
    // Capture thread only (the data thread, or the thread of a capture
    // ahead, one capture at a time): a capture failed in a way an unplug would, so the analyzer is opened afresh
    // before the next; and when it was last looked for while away.
    bool reconnect_needed_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_search_;

    mutable std::mutex trigger_config_mutex_;
    morvane_common::TriggerConfig trigger_config_;
    TriggerStateCache trigger_state_;

    std::atomic<bool> running_{false};
    std::atomic<bool> one_shot_{false};
    std::atomic<bool> forced_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> shutdown_{false};
    std::atomic<std::uint32_t> sequence_{0};
    // Count stop and request_shutdown calls, and force calls, so that a
    // request ends only the capture that was running or about to run when
    // it came.
    std::atomic<std::uint64_t> stop_requests_{0};
    std::atomic<std::uint64_t> force_requests_{0};
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace morvane
