/*
 * Wraps libsigrok for the driver tests: LogCapture reroutes libsigrok's log callback into a
 * mutex-guarded list of lines, Sigrok owns a context and the driver whose name is kDriverName, and
 * small helpers turn config keys into typed values through GVariant. capture() builds a session
 * around one device, with an optional trigger and an optional landing buffer. It runs the session
 * on the calling thread while a stopper thread enforces a timed stop and a watchdog. on_packet
 * folds every datafeed packet into a FeedState whose Feed is handed back once the session is torn
 * down.
 */
#include "sigrok_harness.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

namespace driver_test {
namespace {

// count and count_prefix prepend this, so callers give the text without the driver-name prefix.
const std::string kPrefix = std::string(kDriverName) + ": ";

}  // namespace

LogCapture::LogCapture(int level) : echo_(std::getenv("DRIVER_TEST_ECHO_LOG") != nullptr) {
    // With DRIVER_TEST_ECHO_LOG set the level rises to SR_LOG_SPEW so everything is echoed to
    // stderr; otherwise the caller's level is used as is.
    sr_log_loglevel_set(std::max(level, echo_ ? SR_LOG_SPEW : level));
    sr_log_callback_set(&LogCapture::on_log, this);
}

LogCapture::~LogCapture() {
    // The callback holds this, so the default is restored before the object goes; the level
    // returns to SR_LOG_WARN whatever it was before.
    sr_log_callback_set_default();
    sr_log_loglevel_set(SR_LOG_WARN);
}

int LogCapture::on_log(void* data, int level, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(data);
    va_list copy;
    // A va_list cannot be reused once vsnprintf has read it, so the length is measured on a copy
    // and args is kept for the real write.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The size + 1 bound lets vsnprintf write its terminating null into the slot std::string keeps
    // after its last character; a negative length gives an empty line.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    if (self->echo_) {
        std::fprintf(stderr, "[%d] %s\n", level, text.c_str());
    }
    // Only the append is locked, since messages may arrive from the driver's threads while a test
    // reads lines.
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, std::move(text)});
    return 0;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can walk it without holding the lock.
    return lines_;
}

std::size_t LogCapture::count(int level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
        n += line.level == level && line.text == kPrefix + std::string(text);
    }
    return n;
}

std::size_t LogCapture::count_prefix(int level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    const std::string wanted = kPrefix + std::string(text);
    std::size_t n = 0;
    for (const auto& line : lines_) {
        n += line.level == level && line.text.starts_with(wanted);
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

Sigrok::Sigrok() {
    if (sr_init(&context_) != SR_OK) {
        context_ = nullptr;
        return;
    }
    sr_dev_driver** drivers = sr_driver_list(context_);
    // The list ends with a null entry; if no driver matches, or its init fails below, driver_
    // stays null.
    for (int i = 0; drivers && drivers[i]; ++i) {
        if (std::strcmp(drivers[i]->name, kDriverName) == 0) {
            driver_ = drivers[i];
        }
    }
    if (driver_ && sr_driver_init(context_, driver_) != SR_OK) {
        driver_ = nullptr;
    }
}

Sigrok::~Sigrok() {
    if (context_) {
        sr_exit(context_);
    }
}

std::vector<sr_dev_inst*> Sigrok::scan(GSList* options) {
    std::vector<sr_dev_inst*> devices;
    GSList* found = sr_driver_scan(driver_, options);
    for (GSList* l = found; l; l = l->next) {
        devices.push_back(static_cast<sr_dev_inst*>(l->data));
    }
    // Only the list cells are freed; the instance pointers live on in the returned vector.
    g_slist_free(found);
    return devices;
}

sr_channel* find_channel(const sr_dev_inst* sdi, std::string_view name) {
    for (GSList* l = sr_dev_inst_channels_get(sdi); l; l = l->next) {
        auto* ch = static_cast<sr_channel*>(l->data);
        if (name == ch->name) {
            return ch;
        }
    }
    return nullptr;
}

namespace {

int set_variant(sr_dev_inst* sdi, uint32_t key, GVariant* value) {
    return sr_config_set(sdi, nullptr, key, value);
}

GVariant* get_variant(const sr_dev_inst* sdi, uint32_t key) {
    GVariant* value = nullptr;
    // A failed get yields null, which each typed getter turns into std::nullopt.
    if (sr_config_get(sr_dev_inst_driver_get(sdi), sdi, nullptr, key, &value) != SR_OK) {
        return nullptr;
    }
    return value;
}

}  // namespace

int set_u64(sr_dev_inst* sdi, uint32_t key, std::uint64_t value) {
    return set_variant(sdi, key, g_variant_new_uint64(value));
}

int set_i32(sr_dev_inst* sdi, uint32_t key, std::int32_t value) {
    return set_variant(sdi, key, g_variant_new_int32(value));
}

int set_string(sr_dev_inst* sdi, uint32_t key, const char* value) {
    return set_variant(sdi, key, g_variant_new_string(value));
}

int set_thresholds(sr_dev_inst* sdi, double low, double high) {
    return set_variant(sdi, SR_CONF_VOLTAGE_THRESHOLD, g_variant_new("(dd)", low, high));
}

std::optional<std::uint64_t> get_u64(const sr_dev_inst* sdi, uint32_t key) {
    GVariant* value = get_variant(sdi, key);
    if (!value) {
        return std::nullopt;
    }
    const std::uint64_t result = g_variant_get_uint64(value);
    g_variant_unref(value);
    return result;
}

std::optional<std::int32_t> get_i32(const sr_dev_inst* sdi, uint32_t key) {
    GVariant* value = get_variant(sdi, key);
    if (!value) {
        return std::nullopt;
    }
    const std::int32_t result = g_variant_get_int32(value);
    g_variant_unref(value);
    return result;
}

std::optional<std::string> get_string(const sr_dev_inst* sdi, uint32_t key) {
    GVariant* value = get_variant(sdi, key);
    if (!value) {
        return std::nullopt;
    }
    // The string is copied before the unref because g_variant_get_string points into the variant's
    // own storage.
    std::string result = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return result;
}

std::optional<std::pair<double, double>> get_thresholds(const sr_dev_inst* sdi) {
    GVariant* value = get_variant(sdi, SR_CONF_VOLTAGE_THRESHOLD);
    if (!value) {
        return std::nullopt;
    }
    std::pair<double, double> result;
    g_variant_get(value, "(dd)", &result.first, &result.second);
    g_variant_unref(value);
    return result;
}

std::vector<std::uint64_t> list_samplerates(const sr_dev_inst* sdi) {
    std::vector<std::uint64_t> rates;
    GVariant* list = nullptr;
    if (sr_config_list(sr_dev_inst_driver_get(sdi), sdi, nullptr, SR_CONF_SAMPLERATE, &list) != SR_OK) {
        return rates;
    }
    // The list is a dictionary; without an array-of-uint64 entry under "samplerates" the result
    // stays empty.
    GVariant* array = g_variant_lookup_value(list, "samplerates", G_VARIANT_TYPE("at"));
    if (array) {
        gsize n = 0;
        const auto* values = static_cast<const std::uint64_t*>(g_variant_get_fixed_array(array, &n, sizeof(std::uint64_t)));
        // The fixed array points into the variant, so the rates are copied before it is released.
        rates.assign(values, values + n);
        g_variant_unref(array);
    }
    g_variant_unref(list);
    return rates;
}

std::uint32_t Feed::sample(std::uint64_t i) const {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < unitsize; ++b) {
        // Bytes are little-endian within a sample: with unitsize 2 and bytes 0x34, 0x12, sample i
        // reads 0x1234. Needs keep_data, and unitsize of at most 4.
        value |= static_cast<std::uint32_t>(data[i * unitsize + b]) << (8 * b);
    }
    return value;
}

namespace {

// bytes counts every logic byte even when data is not kept; landing holds the buffer offered to
// the driver; stop_sent keeps the byte-count stop to one call.
struct FeedState {
    Feed feed;
    std::uint64_t bytes = 0;
    const CaptureOptions* options = nullptr;
    sr_session* session = nullptr;
    bool stop_sent = false;
    std::vector<std::uint8_t> landing;
};

void on_packet(const sr_dev_inst*, const sr_datafeed_packet* packet, void* data) {
    auto* state = static_cast<FeedState*>(data);
    Feed& feed = state->feed;
    // Any packet after an SR_DF_END, including a second end, is flagged.
    if (feed.ends > 0) {
        feed.packet_after_end = true;
    }
    switch (packet->type) {
    case SR_DF_HEADER:
        ++feed.headers;
        break;
    case SR_DF_FRAME_BEGIN:
        ++feed.frame_begins;
        break;
    case SR_DF_END:
        ++feed.ends;
        break;
    case SR_DF_TRIGGER:
        ++feed.triggers;
        if (!feed.trigger_sample) {
            // The trigger position is the bytes seen so far divided by unitsize: 3000 bytes at
            // unitsize 2 give sample 1500. Before any logic packet unitsize is 0, so it reads 0.
            feed.trigger_sample = feed.unitsize ? state->bytes / feed.unitsize : 0;
        }
        break;
    case SR_DF_LOGIC: {
        const auto* logic = static_cast<const sr_datafeed_logic*>(packet->payload);
        ++feed.logic_packets;
        if (feed.unitsize && feed.unitsize != logic->unitsize) {
            feed.unitsize_changed = true;
        }
        feed.unitsize = logic->unitsize;
        // A packet counts as in place when its data sits exactly at the running byte offset inside
        // the landing buffer.
        if (!state->landing.empty() && logic->data == state->landing.data() + state->bytes) {
            ++feed.packets_in_place;
        }
        if (state->options->keep_data) {
            const auto* bytes = static_cast<const std::uint8_t*>(logic->data);
            feed.data.insert(feed.data.end(), bytes, bytes + logic->length);
        }
        state->bytes += logic->length;
        // More packets may come before the session ends, so stop_sent stops sr_session_stop being
        // called again.
        if (state->options->stop_after_bytes && !state->stop_sent &&
            state->bytes >= *state->options->stop_after_bytes) {
            state->stop_sent = true;
            sr_session_stop(state->session);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

CaptureResult capture(Sigrok& sigrok, sr_dev_inst* sdi, const CaptureOptions& options) {
    CaptureResult result;
    sr_session* session = nullptr;
    if (sr_session_new(sigrok.context(), &session) != SR_OK) {
        // A session that cannot be made returns SR_ERR with an empty feed.
        result.start_status = SR_ERR;
        return result;
    }
    FeedState state;
    state.options = &options;
    state.session = session;
    sr_session_dev_add(session, sdi);
    // state lives in this frame; the session is destroyed before the function returns, so the
    // callback never sees it dangle.
    sr_session_datafeed_callback_add(session, on_packet, &state);

    sr_trigger* trigger = nullptr;
    if (options.trigger) {
        trigger = sr_trigger_new(nullptr);
        sr_trigger_stage* stage = sr_trigger_stage_add(trigger);
        // One stage with one match; an unknown channel name gives find_channel's null here.
        sr_trigger_match_add(stage, find_channel(sdi, options.trigger->channel), options.trigger->match, 0);
        sr_session_trigger_set(session, trigger);
    }

    if (options.land) {
        state.landing.resize(*options.land);
        // The buffer is offered before start so the coming capture can write into it.
        sr_vexlo_land_next_capture(sdi, state.landing.data(), state.landing.size());
    }
    result.start_status = sr_session_start(session);
    if (result.start_status == SR_OK) {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::atomic<bool> watchdog_fired{false};
        // The watchdog deadline counts from when this thread starts, so time spent waiting for
        // stop_after counts against it too.
        std::thread stopper([&] {
            const auto begin = std::chrono::steady_clock::now();
            std::unique_lock lock(mutex);
            // The mutex is held while before_stop and the stop run, so the main thread cannot mark
            // done partway through them.
            if (options.stop_after && !done_cv.wait_for(lock, *options.stop_after, [&] { return done; })) {
                if (options.before_stop) {
                    options.before_stop();
                }
                sr_session_stop(session);
            }
            const auto deadline = begin + options.watchdog;
            if (!done_cv.wait_until(lock, deadline, [&] { return done; })) {
                watchdog_fired = true;
                sr_session_stop(session);
            }
        });
        // This blocks until the session ends; done is then set under the mutex and notified so the
        // stopper wakes and exits before watchdog_fired is read.
        sr_session_run(session);
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        done_cv.notify_all();
        stopper.join();
        result.watchdog_fired = watchdog_fired;
    }

    if (options.land) {
        // A start that failed before the driver's own may have left it offered.
        sr_vexlo_land_next_capture(sdi, nullptr, 0);
    }
    sr_session_dev_remove_all(session);
    sr_session_destroy(session);
    // The trigger is freed only after the session it was set on has been destroyed.
    if (trigger) {
        sr_trigger_free(trigger);
    }
    result.feed = std::move(state.feed);
    return result;
}

}  // namespace driver_test
