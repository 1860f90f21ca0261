/*
 * Drives one libsigrok logic analyzer for the server. open finds the driver, picks and opens a
 * device, derives the frame layout from the ADC mode and builds a session whose data-feed callback
 * fills capture_. Client commands change settings under config_mutex_ or trigger_config_mutex_ and
 * raise changes_ through count_change, which also wakes a running capture. take_capture runs the
 * session on the calling thread in capture_context_. A CaptureWaker's callback,
 * end_capture_if_asked, ends the run on a stop, shutdown, change, memory exhaustion or force.
 * After a failure, reconnect rescans for the same model and serial and reapplies the stored
 * settings.
 */
#include "sigrok_device.h"

#include "c_text.h"
#include "capture_ahead.h"
#include "capture_landing.h"
#include "capture_progress.h"
#include "device_selection.h"
#include "glib_handles.h"
#include "glib_list.h"
#include "gvariant_list.h"
#include "hardware_trigger.h"
#include "log.h"
#include "memory.h"
#include "pre_trigger.h"
#include "sigrok_log.h"
#include "software_trigger.h"
#include "text.h"
#include "usb_analyzers.h"
#include "voltage_threshold.h"

#include <fmt/format.h>
#include <libsigrok/tandrel-vexlo.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace morvane {

namespace {

using morvane_common::fail_with;

spdlog::logger& device_log() {
    return morvane_common::log::get("morvane::sigrok_device");
}

// The lines a client's settings and run commands bring about, folded so that
// it cannot flood the log by repeating them.
morvane_common::log::FoldedLogger command_log() {
    return morvane_common::log::FoldedLogger(device_log());
}

std::string libsigrok_failure(std::string_view function, int r) {
    return fmt::format("{} failed: {}", function, r);
}

morvane_common::Result<VariantRef> config_list(const sr_dev_driver* driver,
                                               const sr_dev_inst* sdi, std::uint32_t key) {
    GVariant* raw = nullptr;
    // The caller owns the variant sr_config_list returns, and VariantRef releases it.
    const int r = sr_config_list(driver, sdi, nullptr, key, &raw);
    if (r != SR_OK)
        return fail_with(fmt::format("sr_config_list failed for key {}: {}", key, r));
    return VariantRef(raw);
}

std::string_view driver_name_text(const sr_dev_driver* driver) {
    // A missing or non-UTF-8 driver name reads as empty and is left out of the names offered in
    // the error.
    if (driver->name == nullptr || !morvane_common::is_valid_utf8(driver->name))
        return {};
    return driver->name;
}

// The trigger settings with the source named as the hardware sees it: a
// digital source by its logic line, an analog one by its byte of the frame.
// This is what the hardware trigger and the software search read.
morvane_common::TriggerConfig hardware_view(const morvane_common::TriggerConfig& config,
                                            const morvane_common::FrameLayout& layout) {
    morvane_common::TriggerConfig view = config;
    if (config.source) {
        // A source the layout cannot resolve passes through unchanged. A name the layout maps to
        // analog channel 2 becomes "A2", which build_hardware_trigger then skips as analog.
        if (const auto channel = layout.resolve(*config.source))
            view.source = fmt::format(
                "{}{}", channel->kind == morvane_common::ByteKind::Analog ? 'A' : 'D',
                channel->index);
    }
    return view;
}

morvane_common::Failure<OpenError> open_failure(std::string message,
                                               OpenError::Kind kind = OpenError::Kind::Runtime) {
    return morvane_common::fail(OpenError{kind, std::move(message)});
}

// Opens the analyzer, waiting a while for another program that holds it to
// let go, as the one before this process may still be doing at a restart.
morvane_common::Status open_when_free(sr_dev_inst* sdi) {
    constexpr std::chrono::seconds wait_at_most{2};
    constexpr std::chrono::milliseconds retry_interval{100};
    const auto deadline = std::chrono::steady_clock::now() + wait_at_most;
    // `waiting` turns true after the first pass, so the info line is logged once.
    for (bool waiting = false;; waiting = true) {
        const int r = sr_dev_open(sdi);
        if (r == SR_OK)
            return {};
        // Only SR_VEXLO_ERR_HELD is retried, at most about 20 times in the 2 s at 100 ms apart;
        // any other failure returns at once.
        if (r != SR_VEXLO_ERR_HELD)
            return fail_with(libsigrok_failure("sr_dev_open", r));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail_with(fmt::format("The analyzer is held by another program: its USB "
                                         "interface stayed claimed for {} s",
                                         wait_at_most.count()));
        if (!waiting)
            device_log().info(
                "The analyzer is held by another program; waiting up to {} s for it to let go",
                wait_at_most.count());
        std::this_thread::sleep_for(retry_interval);
    }
}

// The threshold levels `sdi` takes; none when its threshold cannot be set.
std::vector<double> settable_threshold_levels(const sr_dev_driver* driver, const sr_dev_inst* sdi) {
    // Levels are read only when the driver reports the threshold as settable. An empty result
    // makes set_threshold ignore the thresholds asked for.
    if ((sr_dev_config_capabilities_list(sdi, nullptr, SR_CONF_VOLTAGE_THRESHOLD) & SR_CONF_SET) == 0)
        return {};
    const auto list = config_list(driver, sdi, SR_CONF_VOLTAGE_THRESHOLD);
    return list ? parse_threshold_levels(list.value().get()) : std::vector<double>{};
}

}  // namespace

morvane_common::Result<std::unique_ptr<SigrokDevice>, OpenError> SigrokDevice::open(
    const std::string& driver_name, const std::optional<std::string>& serial,
    const AdcMode& adc_mode) {
    std::unique_ptr<SigrokDevice> device(new SigrokDevice);

    // libsigrok's lines from the start go through the server's log.
    SigrokLogRecorder::instance();
    sr_context* context = nullptr;
    if (const int r = sr_init(&context); r != SR_OK)
        return open_failure(libsigrok_failure("sr_init", r));
    device->context_.reset(context);

    sr_dev_driver** drivers = sr_driver_list(context);
    if (drivers == nullptr)
        return open_failure("No drivers available");
    std::vector<std::string_view> names;
    for (sr_dev_driver** d = drivers; *d != nullptr; ++d) {
        // The first driver with the wanted name is taken; the loop goes on only to collect every
        // name for the error.
        if (driver_name_text(*d) == driver_name && device->driver_ == nullptr)
            device->driver_ = *d;
        if (const auto name = driver_name_text(*d); !name.empty())
            names.push_back(name);
    }
    if (device->driver_ == nullptr)
        return open_failure(fmt::format("Driver '{}' not found. Available: {}", driver_name,
                                        fmt::join(names, ", ")),
                            OpenError::Kind::Config);

    if (const int r = sr_driver_init(context, device->driver_); r != SR_OK)
        return open_failure(libsigrok_failure("sr_driver_init", r));

    // SListCells frees only the list cells; the device instances stay the driver's.
    const SListCells scan(sr_driver_scan(device->driver_, nullptr));
    const auto found = gslist_iter<sr_dev_inst>(scan.get());
    std::vector<std::string> serials;
    for (const auto* sdi : found)
        serials.push_back(cstr_or_unknown(sr_dev_inst_sernum_get(sdi)));
    // With nothing from the scan, the message comes from a separate USB listing, so it can tell an
    // unplugged analyzer from one this user may not open.
    if (serials.empty())
        return open_failure(no_analyzer_text(attached_analyzers(), driver_name),
                            OpenError::Kind::Absent);
    const auto chosen = select_device(serials, serial, driver_name);
    if (!chosen)
        return open_failure(chosen.error().message, OpenError::Kind::Absent);
    // Warns only when several are found and none was chosen by serial.
    if (serials.size() > 1 && !serial)
        device_log().warn("{}", several_attached_warning(serials, chosen.value()));
    device->sdi_ = found[chosen.value()];
    if (auto opened = open_when_free(device->sdi_); !opened)
        return open_failure(opened.error().message);
    // Read once, right after opening; reconnect does not read the levels again.
    device->threshold_levels_ = settable_threshold_levels(device->driver_, device->sdi_);

    auto& info = device->info_;
    info.vendor = cstr_or_unknown(sr_dev_inst_vendor_get(device->sdi_));
    info.model = cstr_or_unknown(sr_dev_inst_model_get(device->sdi_));
    info.serial = cstr_or_unknown(sr_dev_inst_sernum_get(device->sdi_));
    info.version = cstr_or_unknown(sr_dev_inst_version_get(device->sdi_));

    std::uint16_t logic_count = 0;
    std::uint16_t analog_count = 0;
    for (const auto* channel : gslist_iter<sr_channel>(sr_dev_inst_channels_get(device->sdi_))) {
        if (channel->type == SR_CHANNEL_LOGIC)
            ++logic_count;
        else if (channel->type == SR_CHANNEL_ANALOG)
            ++analog_count;
    }
    // Sets the frame size, (lines + 7) / 8 bytes, that prepare_buffer and the progress count use.
    device->logic_lines_ = logic_count;
    auto& log = device_log();
    using morvane_common::ByteKind;
    using morvane_common::FrameLayout;
    switch (adc_mode.kind) {
    case AdcMode::Kind::Analog:
        device->layout_ = FrameLayout::uniform(ByteKind::Analog, logic_count);
        device->digital_channels_ = 0;
        // Each 8 logic lines form one 8-bit virtual ADC channel, so 16 lines give 2; lines beyond
        // a multiple of 8 make no channel.
        device->analog_channels_ = logic_count / 8;
        log.info("ADC mode: analog \u2014 {} HW digital lines \u2192 {} virtual 8-bit ADC channels",
                 logic_count, logic_count / 8);
        break;
    case AdcMode::Kind::Digital:
        device->layout_ = FrameLayout::uniform(ByteKind::Digital, logic_count);
        device->digital_channels_ = logic_count;
        // Digital mode reports the driver's own analog channels, whereas analog mode reports the
        // virtual ones instead.
        device->analog_channels_ = analog_count;
        log.info("ADC mode: digital \u2014 {} digital + {} analog channels", logic_count,
                 analog_count);
        break;
    case AdcMode::Kind::Mixed: {
        // One byte per 8 lines, rounded up: 12 lines make 2 bytes, so --adc-mode must give exactly
        // 2 letters, such as DA.
        const std::size_t frame_bytes = (logic_count + 7u) / 8u;
        if (adc_mode.bytes.size() != frame_bytes)
            return open_failure(
                fmt::format("--adc-mode {} gives {} bytes; the {}'s frame has {} ({} lines)",
                            adc_mode.name(), adc_mode.bytes.size(), info.model, frame_bytes,
                            logic_count),
                OpenError::Kind::Config);
        device->layout_ = FrameLayout(adc_mode.bytes, logic_count);
        device->digital_channels_ = device->layout_.digital_line_count();
        device->analog_channels_ = device->layout_.analog_channel_count();
        log.info("ADC mode: mixed \u2014 {}", device->layout_.describe());
        break;
    }
    }

    sr_session* session = nullptr;
    if (const int r = sr_session_new(context, &session); r != SR_OK)
        return open_failure(libsigrok_failure("sr_session_new", r));
    device->session_.reset(session);
    // A context of its own, pushed as thread default only in run_session, so the session, waker
    // and progress sources run only while a capture runs.
    device->capture_context_.reset(g_main_context_new());
    // Lets the data-feed side end a capture by waking whatever waker is current.
    device->capture_.request_end = [raw = device.get()] { raw->wake_capture(); };
    if (const int r = sr_session_dev_add(session, device->sdi_); r != SR_OK)
        return open_failure(libsigrok_failure("sr_session_dev_add", r));
    if (const int r = sr_session_datafeed_callback_add(session, datafeed_callback, &device->capture_);
        r != SR_OK)
        return open_failure(libsigrok_failure("sr_session_datafeed_callback_add", r));

    log.info("Opened device: {} {} (serial: {}, fw: {}), {} logic + {} analog channels",
             info.vendor, info.model, info.serial, info.version, device->digital_channels_,
             device->analog_channels_);
    return device;
}

SigrokDevice::~SigrokDevice() {
    // The session does not own its trigger, which is freed right after.
    if (session_)
        sr_session_trigger_set(session_.get(), nullptr);
}

morvane_common::Status SigrokDevice::set_pattern_mode(const std::string& mode) {
    // A NUL would cut the C string handed to libsigrok short, so the mode is refused with the
    // NUL's position.
    if (const auto nul = mode.find('\0'); nul != std::string::npos)
        return fail_with(
            fmt::format("Invalid mode string: NUL byte at position {}", nul));
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_PATTERN_MODE,
                                g_variant_new_string(mode.c_str()));
    // On refusal the driver's list of modes is fetched so the error can name them. If the list
    // cannot be had, the error gives libsigrok's code instead.
    if (r != SR_OK) {
        const auto offered = config_list(driver_, sdi_, SR_CONF_PATTERN_MODE);
        if (!offered)
            return fail_with(fmt::format("The {} refused pattern mode '{}' ({})", info_.model,
                                         mode, r));
        std::vector<std::string> names;
        GVariant* list = offered.value().get();
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            const char* name = nullptr;
            // "&s" borrows the string inside the list, which stays valid while `offered` holds it.
            g_variant_get_child(list, i, "&s", &name);
            names.push_back(fmt::format("'{}'", name));
        }
        return fail_with(fmt::format("Unknown --pattern-mode '{}'. The {} offers: {}", mode,
                                     info_.model, fmt::join(names, ", ")));
    }
    // Kept so reapply_settings can set the mode again after a reconnect.
    pattern_mode_ = mode;
    device_log().info("Pattern mode set to '{}'", mode);
    return {};
}

morvane_common::Result<std::vector<std::uint64_t>> SigrokDevice::get_config_list_uint64(
    std::uint32_t key) const {
    auto list = config_list(driver_, sdi_, key);
    if (!list)
        return fail_with(list.error().message);
    auto values = parse_gvariant_uint64_list(list.value().get());
    // An empty parse is an error, so a successful result always has at least one value.
    if (values.empty())
        return fail_with(fmt::format("sr_config_list returned no values for key {}", key));
    return values;
}

morvane_common::Result<Uint64Range> SigrokDevice::get_config_range_uint64(
    std::uint32_t key) const {
    auto list = config_list(driver_, sdi_, key);
    if (!list)
        return fail_with(list.error().message);
    const auto range = parse_gvariant_uint64_range(list.value().get());
    if (!range)
        return fail_with(fmt::format("sr_config_list gave no (min, max) pair for key {}", key));
    return *range;
}

void SigrokDevice::set_sample_lists(std::vector<std::uint64_t> rates,
                                    std::vector<std::uint64_t> depths) {
    rates_ = std::move(rates);
    depths_ = std::move(depths);
}

morvane_common::Status SigrokDevice::set_rate(std::uint64_t rate_hz) {
    const CountedChange change{*this};
    std::lock_guard lock(config_mutex_);
    // With the analyzer away the rate is only stored; reapply_settings sets it once reconnect has
    // opened the analyzer again.
    if (sdi_ == nullptr) {
        rate_hz_.store(rate_hz);
        command_log().info("Sample rate set to {} Hz, for when the analyzer is back", rate_hz);
        return {};
    }
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_SAMPLERATE, g_variant_new_uint64(rate_hz));
    if (r != SR_OK)
        return fail_with(fmt::format("Failed to set sample rate: {}", r));
    // The driver may run another rate than the one asked for.
    const std::uint64_t running = rate_as_run();
    // Storing the rate the driver runs, not the one asked for, means captures and reapplies use
    // what the hardware does.
    rate_hz_.store(running);
    if (running == rate_hz)
        command_log().info("Sample rate set to {} Hz", rate_hz);
    else
        command_log().warn("Sample rate {} Hz asked for; the analyzer runs at {} Hz", rate_hz,
                           running);
    return {};
}

morvane_common::Status SigrokDevice::set_depth(std::uint64_t depth) {
    const CountedChange change{*this};
    std::lock_guard lock(config_mutex_);
    if (sdi_ == nullptr) {
        depth_.store(depth);
        command_log().info("Sample depth set to {} samples, for when the analyzer is back", depth);
        return {};
    }
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_LIMIT_SAMPLES, g_variant_new_uint64(depth));
    if (r != SR_OK)
        return fail_with(fmt::format("Failed to set sample depth: {}", r));
    // Unlike the rate, the depth is stored as asked for, not read back.
    depth_.store(depth);
    command_log().info("Sample depth set to {} samples", depth);
    return {};
}

// Called by reconnect with config_mutex_ held. A refused setting is logged and the others are
// still sent. A stored rate or depth of 0 means it was never set, and it is skipped.
void SigrokDevice::reapply_settings() {
    auto& log = device_log();
    if (pattern_mode_ && sr_config_set(sdi_, nullptr, SR_CONF_PATTERN_MODE,
                                       g_variant_new_string(pattern_mode_->c_str())) != SR_OK)
        log.warn("The analyzer refused pattern mode '{}' again", *pattern_mode_);
    if (const auto rate = rate_hz_.load(); rate != 0) {
        if (sr_config_set(sdi_, nullptr, SR_CONF_SAMPLERATE, g_variant_new_uint64(rate)) != SR_OK)
            log.warn("The analyzer refused the sample rate of {} Hz again", rate);
        // Read back even after a refusal, so rate_hz_ follows what the new instance runs.
        rate_hz_.store(rate_as_run());
    }
    if (const auto depth = depth_.load(); depth != 0 &&
        sr_config_set(sdi_, nullptr, SR_CONF_LIMIT_SAMPLES, g_variant_new_uint64(depth)) != SR_OK)
        log.warn("The analyzer refused the depth of {} samples again", depth);
    // The threshold goes out as a (dd) pair holding the same level twice.
    if (threshold_ && sr_config_set(sdi_, nullptr, SR_CONF_VOLTAGE_THRESHOLD,
                                    g_variant_new("(dd)", *threshold_, *threshold_)) != SR_OK)
        log.warn("The analyzer refused the threshold of {:g} V again", *threshold_);
}

morvane_common::Status SigrokDevice::reconnect() {
    using namespace std::chrono_literals;
    // How often an analyzer that is away is looked for, at most.
    constexpr auto search_interval = 250ms;
    auto& log = device_log();
    const auto now = std::chrono::steady_clock::now();
    const std::string away = fmt::format("The analyzer {} (serial {}) is not connected",
                                         info_.model, info_.serial);
    // While the analyzer is away, searches run at most once per 250 ms; a retry sooner fails with
    // the same message without touching USB.
    if (sdi_ == nullptr && last_search_ && now - *last_search_ < search_interval)
        return fail_with(away);
    last_search_ = now;

    std::lock_guard config(config_mutex_);
    if (sdi_ != nullptr) {
        // The trigger's match points at a channel of the instance that goes.
        sr_session_trigger_set(session_.get(), nullptr);
        trigger_.reset();
        // The instance leaves the session before sr_dev_clear frees it, so the session keeps no
        // pointer to freed memory.
        sr_session_dev_remove(session_.get(), sdi_);
        sdi_ = nullptr;
    }
    // Closes and frees every instance the driver knows, ours included.
    sr_dev_clear(driver_);

    const SListCells scan(sr_driver_scan(driver_, nullptr));
    sr_dev_inst* found = nullptr;
    for (auto* candidate : gslist_iter<sr_dev_inst>(scan.get())) {
        // The analyzer is recognised by model and serial alone, not by its USB bus or address.
        if (cstr_or_unknown(sr_dev_inst_model_get(candidate)) == info_.model &&
            cstr_or_unknown(sr_dev_inst_sernum_get(candidate)) == info_.serial) {
            found = candidate;
            break;
        }
    }
    if (found == nullptr)
        return fail_with(away);
    if (const int r = sr_dev_open(found); r != SR_OK)
        return fail_with(libsigrok_failure("sr_dev_open", r));
    if (const int r = sr_session_dev_add(session_.get(), found); r != SR_OK) {
        // Opened but not added to the session, so it is closed again and the next attempt starts
        // from a closed instance.
        sr_dev_close(found);
        return fail_with(libsigrok_failure("sr_session_dev_add", r));
    }
    sdi_ = found;
    reapply_settings();
    // Cleared only on success. Every earlier return leaves it set, so the next capture tries to
    // reconnect again.
    reconnect_needed_ = false;
    log.info("The analyzer {} (serial: {}) is back, opened again", info_.model, info_.serial);
    return {};
}

morvane_common::Status SigrokDevice::set_trigger_source(std::string source) {
    // The name is checked before any change is counted, so a bad name leaves a capture ahead
    // running.
    if (!layout_.resolve(source))
        return fail_with(fmt::format("'{}' names no line or channel of this analyzer ({})",
                                     morvane_common::clip_for_log(source), layout_.describe()));
    command_log().info("Trigger source set to {}", source);
    const CountedChange change{*this};
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.source = std::move(source);
    return {};
}

void SigrokDevice::clear_trigger_source() {
    command_log().info("Trigger source cleared: captures are delivered untriggered");
    const CountedChange change{*this};
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.source.reset();
}

void SigrokDevice::set_trigger_level(float level) {
    command_log().info("Trigger level set to {}", level);
    const CountedChange change{*this};
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.level = level;
}

void SigrokDevice::set_trigger_edge_dir(morvane_common::TriggerEdgeDir dir) {
    command_log().info("Trigger edge direction set to {}", dir);
    const CountedChange change{*this};
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.edge_dir = dir;
}

void SigrokDevice::set_trigger_delay(std::int64_t delay_fs) {
    command_log().info("Trigger delay set to {} fs", delay_fs);
    const CountedChange change{*this};
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.delay_fs = delay_fs;
}

morvane_common::Status SigrokDevice::set_threshold(const std::string& line, float volts) {
    const auto channel = layout_.resolve(line);
    // Only digital lines take a threshold; an analog channel or an unknown name is refused.
    if (!channel || channel->kind != morvane_common::ByteKind::Digital)
        return fail_with(fmt::format("'{}' names no digital line of this analyzer ({})",
                                     morvane_common::clip_for_log(line), layout_.describe()));
    auto log = command_log();
    // With no settable levels the request succeeds without effect; the exchange makes the debug
    // line appear once per device.
    if (threshold_levels_.empty()) {
        if (!fixed_threshold_told_.exchange(true))
            device_log().debug("The {} has a fixed threshold; thresholds asked for are ignored",
                               info_.model);
        return {};
    }
    // Snaps to a level the analyzer offers; clamped says the request lay outside the range, whose
    // ends the message takes as front() and back().
    const auto choice = nearest_threshold(threshold_levels_, volts);
    if (!choice) {
        log.warn("Threshold {} V for {} is not a finite number; the threshold stays as it is", volts,
                 line);
        return {};
    }
    if (choice->clamped)
        log.warn("Threshold {} V for {} is beyond the analyzer's range of {:g} to {:g} V; "
                 "set to {:g} V instead",
                 volts, line, threshold_levels_.front(), threshold_levels_.back(),
                 choice->level);
    {
        std::lock_guard lock(config_mutex_);
        // An unchanged level returns before count_change, so a capture ahead survives a repeated
        // request.
        if (threshold_ == choice->level)
            return {};
        // While the analyzer is away, the level is only stored for reapply_settings.
        if (sdi_ != nullptr) {
            const int r = sr_config_set(sdi_, nullptr, SR_CONF_VOLTAGE_THRESHOLD,
                                        g_variant_new("(dd)", choice->level, choice->level));
            if (r != SR_OK)
                return fail_with(fmt::format("Failed to set the threshold to {:g} V: {}",
                                             choice->level, r));
        }
        threshold_ = choice->level;
    }
    // A capture ahead taken under the old threshold is not what the next
    // request would take.
    count_change();
    log.info("Threshold set to {:g} V, for all lines (asked for {})", choice->level, line);
    return {};
}

std::int64_t SigrokDevice::get_trigger_delay() const {
    std::lock_guard lock(trigger_config_mutex_);
    return trigger_config_.delay_fs;
}

morvane_common::TriggerConfig SigrokDevice::get_trigger_config() const {
    std::lock_guard lock(trigger_config_mutex_);
    return trigger_config_;
}

// Each run command resets the flags that end_capture_if_asked and take_capture read. It also
// forgets the software trigger's state and counts a change, so any capture ahead ends stale.
void SigrokDevice::start() {
    running_.store(true);
    one_shot_.store(false);
    forced_.store(false);
    armed_.store(true);
    trigger_state_.forget();
    count_change();
    command_log().info("Acquisition started (continuous)");
}

void SigrokDevice::single() {
    running_.store(true);
    one_shot_.store(true);
    forced_.store(false);
    armed_.store(true);
    trigger_state_.forget();
    count_change();
    command_log().info("Acquisition started (single shot)");
}

// force_requests_ is compared with its count at a capture's start. A run still waiting on a
// hardware trigger ends as Forced and is run again without the trigger.
void SigrokDevice::force() {
    forced_.store(true);
    armed_.store(true);
    // A force on a stopped instrument takes exactly one capture.
    if (!running_.load()) {
        running_.store(true);
        one_shot_.store(true);
    }
    trigger_state_.forget();
    force_requests_.fetch_add(1);
    count_change();
    command_log().info("Trigger forced");
}

void SigrokDevice::stop() {
    running_.store(false);
    armed_.store(false);
    // Counting stops means a capture also ends on a stop that was followed by a start while it
    // ran, though running_ is true again.
    stop_requests_.fetch_add(1);
    count_change();
    command_log().info("Acquisition stopped");
}

// Unlike stop, counts neither a stop nor a change and wakes nothing; a running capture sees
// running_ false only when something else wakes it.
void SigrokDevice::disarm() {
    running_.store(false);
    armed_.store(false);
}

void SigrokDevice::request_shutdown() {
    shutdown_.store(true);
    stop_requests_.fetch_add(1);
    count_change();
}

// Polls every 10 ms, up to wait_at_most, for run_session to clear waker_ after sr_session_run
// returns. It then takes the device out of the session and closes it under config_mutex_, which a
// capture holds while it sets up.
void SigrokDevice::close_for_exit(std::chrono::milliseconds wait_at_most) {
    request_shutdown();
    const auto deadline = std::chrono::steady_clock::now() + wait_at_most;
    for (;;) {
        {
            std::lock_guard lock(waker_mutex_);
            if (waker_ == nullptr)
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            device_log().warn("The capture in progress did not end within {} ms; closing anyway",
                              wait_at_most.count());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard config(config_mutex_);
    if (sdi_ == nullptr)
        return;
    sr_session_trigger_set(session_.get(), nullptr);
    trigger_.reset();
    sr_session_dev_remove(session_.get(), sdi_);
    sr_dev_close(sdi_);
    sdi_ = nullptr;
    device_log().info("Closed the analyzer {} (serial: {})", info_.model, info_.serial);
}

void SigrokDevice::abandon_capture_ahead() {
    count_change();
}

void SigrokDevice::count_change() {
    changes_.fetch_add(1);
    // A capture ahead that is running ends at once.
    wake_capture();
}

// Checking and waking under waker_mutex_, which run_session also takes to clear waker_, means a
// wake never reaches a waker whose scope has ended.
void SigrokDevice::wake_capture() {
    std::lock_guard lock(waker_mutex_);
    if (waker_ != nullptr)
        waker_->wake();
}

// Clears every flag, the sequence count and the software trigger's state the previous client left,
// so none carries over to the next.
void SigrokDevice::reset_for_new_client() {
    shutdown_.store(false);
    running_.store(false);
    one_shot_.store(false);
    forced_.store(false);
    armed_.store(false);
    sequence_.store(0);
    trigger_state_.forget();
    count_change();
}

bool SigrokDevice::apply_hardware_trigger(const morvane_common::TriggerConfig& config,
                                          bool forced) {
    auto& log = device_log();
    // The driver holds back every sample while a trigger is pending, so a
    // forced capture, which is delivered whatever the trigger, runs without.
    auto setup = forced ? HardwareTriggerSetup(HardwareTriggerSkipped{})
                        : build_hardware_trigger(config, sr_dev_inst_channels_get(sdi_));
    if (auto* trigger = std::get_if<TriggerHandle>(&setup)) {
        const int r = sr_session_trigger_set(session_.get(), trigger->get());
        if (r == SR_OK) {
            // The session now points at the new trigger; the one it replaces
            // is released here.
            trigger_ = std::move(*trigger);
            log.debug("Hardware trigger configured: source={}, dir={}, level={}", *config.source,
                     config.edge_dir, config.level);
            log.debug("Hardware trigger applied");
            return true;
        }
        // A trigger the session rejected becomes an error, so the old trigger is still taken off
        // below and the failure is logged.
        setup = morvane_common::Error{libsigrok_failure("sr_session_trigger_set", r)};
    }
    // No trigger for this capture: the previous one must not stay on the
    // session, or the driver would go on waiting for its edge.
    if (trigger_) {
        sr_session_trigger_set(session_.get(), nullptr);
        trigger_.reset();
    }
    if (const auto* error = std::get_if<morvane_common::Error>(&setup))
        log.warn("Failed to apply hardware trigger: {}", error->message);
    else if (forced && config.source)
        log.debug("Capture forced \u2014 skipping hardware trigger");
    else
        log.debug("No trigger source configured, skipping hardware trigger");
    // The result becomes run.hardware_trigger, which decides whether a force may end the run
    // early.
    return false;
}

// Reuses the spare storage recycle kept when its size suits; otherwise it reserves exactly the
// capture's size. The buffer is reset first, so a depth of 0 or a layout with no lines succeeds
// with an empty buffer.
morvane_common::Status SigrokDevice::prepare_buffer(std::uint64_t depth) {
    morvane_common::SampleBytes storage;
    {
        std::lock_guard lock(spare_mutex_);
        storage.swap(spare_storage_);
    }
    std::lock_guard lock(capture_.mutex);
    auto& buffer = capture_.buffer;
    buffer = CaptureBuffer{};

    const std::uint64_t frame_size = (logic_lines_ + 7u) / 8u;
    if (depth == 0 || frame_size == 0)
        return {};
    // depth × bytes per frame must fit in 64 bits before it is multiplied.
    if (depth > std::numeric_limits<std::uint64_t>::max() / frame_size)
        return fail_with(fmt::format("A capture of {} samples does not fit in memory", depth));
    const std::uint64_t bytes = depth * frame_size;
    // Storage far larger than this capture needs goes back to the system
    // rather than being held for it.
    if (storage.capacity() >= bytes && storage.capacity() / 2 <= bytes) {
        storage.clear();
        buffer.data = std::move(storage);
        return {};
    }
    // Freed before the check, which may then count it as available.
    storage = morvane_common::SampleBytes();
    const auto available = available_memory_bytes();
    // Without an estimate from available_memory_bytes, only max_size bounds the size.
    if ((available && bytes > *available) || bytes > buffer.data.max_size())
        return fail_with(fmt::format("A capture of {} samples ({} bytes) does not fit in memory",
                                     depth, bytes));
    // Capacity only: the size stays 0, since the progress count reads the size as the samples so
    // far.
    try {
        buffer.data.reserve(bytes);
    } catch (const std::bad_alloc&) {
        return fail_with(fmt::format("A capture of {} samples ({} bytes) does not fit in memory",
                                     depth, bytes));
    }
    return {};
}

void SigrokDevice::recycle(morvane_common::SampleBytes storage) {
    // Only what a capture ahead may hold: between the largest captures no
    // second buffer of their size is kept.
    if (storage.capacity() > morvane_common::CaptureAhead::largest_capture)
        return;
    std::lock_guard lock(spare_mutex_);
    // The storage kept before is freed once the lock is released.
    spare_storage_.swap(storage);
}

// Falls back to the stored rate when the driver cannot report one or reports another type.
std::uint64_t SigrokDevice::rate_as_run() const {
    GVariant* raw = nullptr;
    if (sr_config_get(driver_, sdi_, nullptr, SR_CONF_SAMPLERATE, &raw) != SR_OK || raw == nullptr)
        return rate_hz_.load();
    const VariantRef rate(raw);
    return g_variant_is_of_type(raw, G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(raw)
                                                            : rate_hz_.load();
}

// Runs as the waker's callback on the session's thread. Once run.end is set, later wakes do
// nothing, so the session is stopped at most once per run. The order sets the precedence: stop or
// shutdown first, then staleness, then running out of memory. A force counts only for a
// hardware-triggered run still waiting for its trigger.
void SigrokDevice::end_capture_if_asked(CaptureRun& run) {
    if (run.end != CaptureEnd::None)
        return;
    bool out_of_memory = false;
    bool triggered = false;
    {
        std::lock_guard lock(capture_.mutex);
        out_of_memory = capture_.buffer.out_of_memory;
        triggered = capture_.buffer.triggered;
    }
    // A force is counted as a change just after it: a capture ahead ends
    // stale on it rather than start again forced, as the next request takes
    // its own capture.
    const bool stale = run.unchanged_since && (changes_.load() != *run.unchanged_since ||
                                               force_requests_.load() != run.forces_at_start);
    if (stop_requests_.load() != run.stops_at_start || !running_.load() || shutdown_.load())
        run.end = CaptureEnd::Stopped;
    else if (stale)
        run.end = CaptureEnd::Stale;
    else if (out_of_memory)
        run.end = CaptureEnd::OutOfMemory;
    else if (run.hardware_trigger && !triggered && force_requests_.load() != run.forces_at_start)
        run.end = CaptureEnd::Forced;
    else
        return;
    // On this thread, inside the session's loop: the stop reaches this run
    // and nothing of it is left queued for the next.
    sr_session_stop(session_.get());
}

// Setup happens under config_mutex_, so settings and the device stay fixed between applying the
// trigger, sizing the buffer and starting. The blocking sr_session_run then runs without that
// lock.
morvane_common::Status SigrokDevice::run_session(morvane_common::Capture& capture,
                                                 CaptureRun& run) {
    auto& log = device_log();
    // Pushed for the whole run, so the session, the waker and the progress timer all use
    // capture_context_ while sr_session_run iterates it on this thread.
    const ThreadDefaultContext context(capture_context_.get());
    CaptureWaker waker(capture_context_.get(), [this, &run] { end_capture_if_asked(run); });
    // Declared after the waker, so it is destroyed before it; its destructor takes the storage
    // back from the driver.
    std::optional<CaptureLanding> landing;
    {
        std::lock_guard config(config_mutex_);
        run.hardware_trigger =
            apply_hardware_trigger(hardware_view(capture.trigger, layout_), capture.forced);
        // Read under the lock set_depth also takes, so the buffer's size and capture.depth agree.
        capture.depth = depth_.load();
        if (auto prepared = prepare_buffer(capture.depth); !prepared)
            return prepared;
        // What the driver keeps before the trigger follows the horizontal
        // position.
        if (run.hardware_trigger)
            offer_pre_trigger(sdi_,
                              pre_trigger_samples(capture.trigger.delay_fs, rate_as_run(),
                                                  capture.depth),
                              capture.depth);
        {
            std::lock_guard lock(capture_.mutex);
            landing.emplace(sdi_, capture_.buffer.data);
            // Records whether the driver accepted the storage to read into.
            capture_.buffer.landing = landing->accepted();
        }
        {
            std::lock_guard lock(waker_mutex_);
            // From here on, stop, force and count_change reach this run through wake_capture.
            waker_ = &waker;
        }
        log.debug("acquire: starting session...");
        if (const int r = sr_session_start(session_.get()); r != SR_OK) {
            std::lock_guard lock(waker_mutex_);
            waker_ = nullptr;
            // A refused setting is no sign of a lost analyzer; anything else
            // may be.
            reconnect_needed_ = r != SR_ERR_ARG;
            return fail_with(libsigrok_failure("sr_session_start", r));
        }
        // Read once the session has started: the rate the driver runs for this capture.
        capture.rate_hz = rate_as_run();
    }
    // A request that came before the session ran is looked at first thing.
    waker.wake();
    // At least 1, so the progress count never divides by zero when there are no logic lines.
    const std::uint64_t frame_bytes = std::max<std::uint64_t>(1, (logic_lines_ + 7u) / 8u);
    const CaptureProgress progress(
        capture_context_.get(), std::chrono::seconds(3),
        [this, frame_bytes] {
            std::lock_guard lock(capture_.mutex);
            return capture_.buffer.data.size() / frame_bytes;
        },
        capture.depth);
    log.debug("acquire: session started, running (blocking)...");
    if (run.on_running)
        run.on_running();
    const int r = sr_session_run(session_.get());
    {
        std::lock_guard lock(waker_mutex_);
        // Cleared before the waker's scope ends, under the lock that wake_capture takes.
        waker_ = nullptr;
    }
    if (r != SR_OK) {
        // Any failure of the run marks the device for a rescan before the next capture.
        reconnect_needed_ = true;
        return fail_with(libsigrok_failure("sr_session_run", r));
    }

    std::lock_guard lock(capture_.mutex);
    auto& buffer = capture_.buffer;
    log.debug("acquire: done, {} bytes logic data, unitsize={}, triggered={}", buffer.data.size(),
             buffer.unit_size, buffer.triggered);
    // exchange leaves capture_.buffer empty while its storage moves into the capture.
    capture.data = std::exchange(buffer.data, {});
    capture.unit_size = buffer.unit_size;
    capture.triggered = buffer.triggered;
    capture.trigger_sample = buffer.trigger_sample;
    return {};
}

morvane_common::Result<morvane_common::Capture> SigrokDevice::acquire() {
    return take_capture(std::nullopt, {});
}

// changes_seen is the change count the caller saw. A difference found before the run or during it
// makes the capture stale.
morvane_common::Result<morvane_common::Capture> SigrokDevice::acquire_ahead(
    std::uint64_t changes_seen, const std::function<void()>& running) {
    // Stale before it starts: nothing of it runs.
    if (changes_.load() != changes_seen) {
        morvane_common::Capture capture;
        capture.stale = true;
        return capture;
    }
    return take_capture(changes_seen, running);
}

morvane_common::Result<morvane_common::Capture> SigrokDevice::take_capture(
    std::optional<std::uint64_t> unchanged_since, std::function<void()> on_running) {
    auto& log = device_log();
    if (reconnect_needed_) {
        if (auto reconnected = reconnect(); !reconnected)
            return fail_with(reconnected.error().message);
    }
    morvane_common::Capture capture;
    // Taken before the capture and handed to the software search along with trigger_state_.
    const std::uint64_t trigger_state_generation = trigger_state_.generation();
    capture.trigger = get_trigger_config();
    capture.forced = forced_.load();
    // The counts are taken here; end_capture_if_asked compares with them to notice stops and
    // forces that arrive during this capture.
    CaptureRun run{.stops_at_start = stop_requests_.load(),
                   .forces_at_start = force_requests_.load(),
                   .unchanged_since = unchanged_since,
                   .on_running = std::move(on_running)};

    auto& reports = SigrokLogRecorder::instance();
    // libsigrok's log lines between begin and end are collected so that a failure message can
    // quote them.
    reports.begin();
    auto ran = run_session(capture, run);
    // The second run sets capture.forced, so it gets no hardware trigger. run.hardware_trigger is
    // then false, and the same force cannot end it as Forced again.
    if (ran && run.end == CaptureEnd::Forced) {
        // The wait for the edge ends here: the forced capture starts now.
        log.info("Trigger forced \u2014 capture started again without the hardware trigger");
        capture.forced = true;
        run.end = CaptureEnd::None;
        ran = run_session(capture, run);
    }
    const std::string reported = reports.end();
    const auto with_reports = [&reported](std::string message) {
        return reported.empty() ? message : fmt::format("{} ({})", message, reported);
    };
    if (!ran)
        return fail_with(with_reports(ran.error().message));

    // Stopped and stale captures succeed with no data and a flag saying why.
    if (run.end == CaptureEnd::Stopped || run.end == CaptureEnd::Stale) {
        capture.data.clear();
        capture.stopped = run.end == CaptureEnd::Stopped;
        capture.stale = run.end == CaptureEnd::Stale;
        return capture;
    }
    if (run.end == CaptureEnd::OutOfMemory)
        return fail_with(
            fmt::format("A capture of {} samples does not fit in memory", capture.depth));
    // A force that came while the capture ran, after its trigger or with
    // none to wait for, makes this capture the forced one.
    if (force_requests_.load() != run.forces_at_start)
        capture.forced = true;

    const std::uint64_t frames = capture.frame_count();
    // Fewer frames than the depth means the session ended early: 300000 of 1000000 frames fails,
    // quoting what libsigrok logged, if anything.
    if (frames < capture.depth) {
        // The analyzer may be gone: it is looked for afresh next time.
        reconnect_needed_ = true;
        return fail_with(fmt::format("Capture ended after {} of {} samples{}", frames,
                                     capture.depth,
                                     reported.empty() ? std::string(", with no reason reported")
                                                      : ": " + reported));
    }
    // Frames beyond the depth are cut off, keeping depth × unit_size bytes.
    if (frames > capture.depth) {
        log.debug("acquire: keeping {} of {} samples", capture.depth, frames);
        capture.data.resize(capture.depth * capture.unit_size);
    }
    // A hardware-triggered capture keeps the position the driver reported; only untriggered ones
    // are searched in software.
    if (capture.triggered)
        return capture;

    if (const auto frame =
            search_software_trigger(capture, hardware_view(capture.trigger, layout_),
                                    trigger_state_, trigger_state_generation)) {
        capture.triggered = true;
        capture.trigger_sample = *frame;
    }
    return capture;
}

}  // namespace morvane
