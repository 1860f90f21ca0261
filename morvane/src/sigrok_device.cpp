#include "sigrok_device.h"

#include "c_text.h"
#include "device_selection.h"
#include "glib_handles.h"
#include "glib_list.h"
#include "gvariant_list.h"
#include "hardware_trigger.h"
#include "log.h"
#include "memory.h"
#include "software_trigger.h"
#include "text.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

namespace morvane {

namespace {

using morvane_common::fail_with;

spdlog::logger& device_log() {
    return morvane_common::log::get("morvane::sigrok_device");
}

std::string libsigrok_failure(std::string_view function, int r) {
    return fmt::format("{} failed: {}", function, r);
}

morvane_common::Result<VariantRef> config_list(const sr_dev_driver* driver,
                                               const sr_dev_inst* sdi, std::uint32_t key) {
    GVariant* raw = nullptr;
    const int r = sr_config_list(driver, sdi, nullptr, key, &raw);
    if (r != SR_OK)
        return fail_with(fmt::format("sr_config_list failed for key {}: {}", key, r));
    return VariantRef(raw);
}

std::string_view driver_name_text(const sr_dev_driver* driver) {
    if (driver->name == nullptr || !morvane_common::is_valid_utf8(driver->name))
        return {};
    return driver->name;
}

}  // namespace

morvane_common::Result<std::unique_ptr<SigrokDevice>> SigrokDevice::open(
    const std::string& driver_name, const std::optional<std::string>& serial,
    bool analog_mode) {
    std::unique_ptr<SigrokDevice> device(new SigrokDevice);

    sr_context* context = nullptr;
    if (const int r = sr_init(&context); r != SR_OK)
        return fail_with(libsigrok_failure("sr_init", r));
    device->context_.reset(context);

    sr_dev_driver** drivers = sr_driver_list(context);
    if (drivers == nullptr)
        return fail_with("No drivers available");
    std::vector<std::string_view> names;
    for (sr_dev_driver** d = drivers; *d != nullptr; ++d) {
        if (driver_name_text(*d) == driver_name && device->driver_ == nullptr)
            device->driver_ = *d;
        if (const auto name = driver_name_text(*d); !name.empty())
            names.push_back(name);
    }
    if (device->driver_ == nullptr)
        return fail_with(fmt::format("Driver '{}' not found. Available: {}", driver_name,
                                     fmt::join(names, ", ")));

    if (const int r = sr_driver_init(context, device->driver_); r != SR_OK)
        return fail_with(libsigrok_failure("sr_driver_init", r));

    const SListCells scan(sr_driver_scan(device->driver_, nullptr));
    const auto found = gslist_iter<sr_dev_inst>(scan.get());
    std::vector<std::string> serials;
    for (const auto* sdi : found)
        serials.push_back(cstr_or_unknown(sr_dev_inst_sernum_get(sdi)));
    const auto chosen = select_device(serials, serial, driver_name);
    if (!chosen)
        return fail_with(chosen.error().message);
    device->sdi_ = found[chosen.value()];
    if (const int r = sr_dev_open(device->sdi_); r != SR_OK)
        return fail_with(libsigrok_failure("sr_dev_open", r));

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
    device->logic_lines_ = logic_count;
    auto& log = device_log();
    if (analog_mode) {
        device->digital_channels_ = 0;
        device->analog_channels_ = logic_count / 8;
        log.info("ADC mode: analog \u2014 {} HW digital lines \u2192 {} virtual 8-bit ADC channels",
                 logic_count, logic_count / 8);
    } else {
        device->digital_channels_ = logic_count;
        device->analog_channels_ = analog_count;
        log.info("ADC mode: digital \u2014 {} digital + {} analog channels", logic_count,
                 analog_count);
    }

    sr_session* session = nullptr;
    if (const int r = sr_session_new(context, &session); r != SR_OK)
        return fail_with(libsigrok_failure("sr_session_new", r));
    device->session_.reset(session);
    device->capture_.session = session;
    if (const int r = sr_session_dev_add(session, device->sdi_); r != SR_OK)
        return fail_with(libsigrok_failure("sr_session_dev_add", r));
    if (const int r = sr_session_datafeed_callback_add(session, datafeed_callback, &device->capture_);
        r != SR_OK)
        return fail_with(libsigrok_failure("sr_session_datafeed_callback_add", r));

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
    if (const auto nul = mode.find('\0'); nul != std::string::npos)
        return fail_with(
            fmt::format("Invalid mode string: NUL byte at position {}", nul));
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_PATTERN_MODE,
                                g_variant_new_string(mode.c_str()));
    if (r != SR_OK)
        return fail_with(fmt::format("Failed to set pattern mode '{}': {}", mode, r));
    device_log().info("Pattern mode set to '{}'", mode);
    return {};
}

morvane_common::Result<std::vector<std::uint64_t>> SigrokDevice::get_config_list_uint64(
    std::uint32_t key) const {
    auto list = config_list(driver_, sdi_, key);
    if (!list)
        return fail_with(list.error().message);
    auto values = parse_gvariant_uint64_list(list.value().get());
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
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_SAMPLERATE, g_variant_new_uint64(rate_hz));
    if (r != SR_OK)
        return fail_with(fmt::format("Failed to set sample rate: {}", r));
    rate_hz_.store(rate_hz);
    device_log().info("Sample rate set to {} Hz", rate_hz);
    return {};
}

morvane_common::Status SigrokDevice::set_depth(std::uint64_t depth) {
    const int r = sr_config_set(sdi_, nullptr, SR_CONF_LIMIT_SAMPLES, g_variant_new_uint64(depth));
    if (r != SR_OK)
        return fail_with(fmt::format("Failed to set sample depth: {}", r));
    depth_.store(depth);
    device_log().info("Sample depth set to {} samples", depth);
    return {};
}

void SigrokDevice::set_trigger_source(std::string source) {
    device_log().info("Trigger source set to {}", source);
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.source = std::move(source);
}

void SigrokDevice::set_trigger_level(float level) {
    device_log().info("Trigger level set to {}", level);
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.level = level;
}

void SigrokDevice::set_trigger_edge_dir(morvane_common::TriggerEdgeDir dir) {
    device_log().info("Trigger edge direction set to {}", dir);
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.edge_dir = dir;
}

void SigrokDevice::set_trigger_delay(std::int64_t delay_fs) {
    device_log().info("Trigger delay set to {} fs", delay_fs);
    std::lock_guard lock(trigger_config_mutex_);
    trigger_config_.delay_fs = delay_fs;
}

std::int64_t SigrokDevice::get_trigger_delay() const {
    std::lock_guard lock(trigger_config_mutex_);
    return trigger_config_.delay_fs;
}

morvane_common::TriggerConfig SigrokDevice::get_trigger_config() const {
    std::lock_guard lock(trigger_config_mutex_);
    return trigger_config_;
}

void SigrokDevice::start() {
    running_.store(true);
    one_shot_.store(false);
    forced_.store(false);
    armed_.store(true);
    trigger_state_.forget();
    device_log().info("Acquisition started (continuous)");
}

void SigrokDevice::single() {
    running_.store(true);
    one_shot_.store(true);
    forced_.store(false);
    armed_.store(true);
    trigger_state_.forget();
    device_log().info("Acquisition started (single shot)");
}

void SigrokDevice::force() {
    forced_.store(true);
    armed_.store(true);
    // A force on a stopped instrument takes exactly one capture.
    if (!running_.load()) {
        running_.store(true);
        one_shot_.store(true);
    }
    trigger_state_.forget();
    device_log().info("Trigger forced");
}

void SigrokDevice::stop() {
    running_.store(false);
    armed_.store(false);
    stop_requests_.fetch_add(1);
    sr_session_stop(session_.get());
    device_log().info("Acquisition stopped");
}

void SigrokDevice::disarm() {
    running_.store(false);
    armed_.store(false);
}

void SigrokDevice::request_shutdown() {
    shutdown_.store(true);
    stop_requests_.fetch_add(1);
    sr_session_stop(session_.get());
}

void SigrokDevice::reset_for_new_client() {
    shutdown_.store(false);
    running_.store(false);
    one_shot_.store(false);
    forced_.store(false);
    armed_.store(false);
    sequence_.store(0);
    trigger_state_.forget();
}

void SigrokDevice::apply_hardware_trigger(const morvane_common::TriggerConfig& config,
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
            log.info("Hardware trigger configured: source={}, dir={}, level={}", *config.source,
                     config.edge_dir, config.level);
            log.debug("Hardware trigger applied");
            return;
        }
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
}

morvane_common::Status SigrokDevice::prepare_buffer() {
    std::lock_guard lock(capture_.mutex);
    auto& buffer = capture_.buffer;
    buffer = CaptureBuffer{};

    const std::uint64_t depth = depth_.load();
    const std::uint64_t frame_size = (logic_lines_ + 7u) / 8u;
    if (depth == 0 || frame_size == 0)
        return {};
    if (depth > std::numeric_limits<std::uint64_t>::max() / frame_size)
        return fail_with(fmt::format("A capture of {} samples does not fit in memory", depth));
    const std::uint64_t bytes = depth * frame_size;
    const auto available = available_memory_bytes();
    if ((available && bytes > *available) || bytes > buffer.data.max_size())
        return fail_with(fmt::format("A capture of {} samples ({} bytes) does not fit in memory",
                                     depth, bytes));
    try {
        buffer.data.reserve(bytes);
    } catch (const std::bad_alloc&) {
        return fail_with(fmt::format("A capture of {} samples ({} bytes) does not fit in memory",
                                     depth, bytes));
    }
    // The data-feed callback must keep up with the driver, which ends a
    // capture that it cannot hand on at the sampling rate.
    use_huge_pages(buffer.data.data(), bytes);
    return {};
}

morvane_common::Result<morvane_common::Capture> SigrokDevice::acquire() {
    auto& log = device_log();
    const std::uint64_t stops_before = stop_requests_.load();

    apply_hardware_trigger(get_trigger_config(), forced_.load());
    if (auto prepared = prepare_buffer(); !prepared)
        return fail_with(prepared.error().message);

    log.info("acquire: starting session...");
    if (const int r = sr_session_start(session_.get()); r != SR_OK)
        return fail_with(libsigrok_failure("sr_session_start", r));
    // libsigrok ignores a stop while no session runs, so one that came in
    // since this capture was decided on is carried out here.
    if (stop_requests_.load() != stops_before || !running_.load() || shutdown_.load())
        sr_session_stop(session_.get());

    log.info("acquire: session started, running (blocking)...");
    if (const int r = sr_session_run(session_.get()); r != SR_OK)
        return fail_with(libsigrok_failure("sr_session_run", r));

    morvane_common::Capture capture;
    bool out_of_memory = false;
    {
        std::lock_guard lock(capture_.mutex);
        auto& buffer = capture_.buffer;
        log.info("acquire: done, {} bytes logic data, unitsize={}, triggered={}",
                 buffer.data.size(), buffer.unit_size, buffer.triggered);
        out_of_memory = buffer.out_of_memory;
        capture.data = std::exchange(buffer.data, {});
        capture.unit_size = buffer.unit_size;
        capture.triggered = buffer.triggered;
        capture.trigger_sample = buffer.trigger_sample;
    }
    if (out_of_memory)
        return fail_with(fmt::format("A capture of {} samples does not fit in memory",
                                     depth_.load()));
    if (capture.triggered || capture.data.empty())
        return capture;

    if (const auto frame = search_software_trigger(capture, get_trigger_config(),
                                                   trigger_state_)) {
        capture.triggered = true;
        capture.trigger_sample = *frame;
    }
    return capture;
}

}  // namespace morvane
