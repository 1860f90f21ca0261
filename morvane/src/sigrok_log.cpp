/*
 * Bridges libsigrok's logging into spdlog. One callback, installed once by instance(), formats
 * each message, trims its trailing line ends, and hands it to the "sigrok" logger when that logger
 * shows its level. Between begin and end, the same callback also keeps up to four warnings or
 * errors in a shared Recorder. The Recorder is guarded by its mutex because messages arrive on
 * more than one thread. libsigrok's own level is set only once, from the logger's level at the
 * first instance() call, so later changes to the logger's level do not reach it.
 */
#include "sigrok_log.h"

#include "log.h"

#include <libsigrok/libsigrok.h>

#include <glib.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace morvane {

namespace {

// Enough to name a cause; a failing driver may repeat itself many times.
constexpr std::size_t kept_messages_max = 4;

spdlog::logger& sigrok_logger() {
    static spdlog::logger& instance = morvane_common::log::get("sigrok");
    return instance;
}

// libsigrok's levels map one to one. SR_LOG_SPEW and any other value fall to trace, so they show
// only when the logger shows everything.
spdlog::level::level_enum level_of(int loglevel) {
    switch (loglevel) {
    case SR_LOG_ERR:
        return spdlog::level::err;
    case SR_LOG_WARN:
        return spdlog::level::warn;
    case SR_LOG_INFO:
        return spdlog::level::info;
    case SR_LOG_DBG:
        return spdlog::level::debug;
    default:
        return spdlog::level::trace;
    }
}

// libsigrok's level that lets through what `level` shows.
int loglevel_for(spdlog::level::level_enum level) {
    // critical falls to the default, SR_LOG_ERR, so libsigrok still formats its errors for a
    // logger that shows only critical messages.
    switch (level) {
    case spdlog::level::trace:
        return SR_LOG_SPEW;
    case spdlog::level::debug:
        return SR_LOG_DBG;
    case spdlog::level::info:
        return SR_LOG_INFO;
    case spdlog::level::warn:
        return SR_LOG_WARN;
    case spdlog::level::off:
        return SR_LOG_NONE;
    default:
        return SR_LOG_ERR;
    }
}

struct Recorder {
    // Messages come from libsigrok's session thread and the driver's USB
    // event thread alike.
    std::mutex mutex;
    bool keeping = false;
    std::vector<std::string> kept;
};

Recorder& recorder() {
    static Recorder instance;
    return instance;
}

// libsigrok's levels rise with verbosity, so info, debug and spew are never kept. This is asked
// before formatting, so a message that is neither shown nor kept is never formatted.
bool wants_kept(Recorder& r, int loglevel) {
    if (loglevel > SR_LOG_WARN)
        return false;
    std::lock_guard lock(r.mutex);
    return r.keeping && r.kept.size() < kept_messages_max;
}

void keep(Recorder& r, const std::string& message) {
    std::lock_guard lock(r.mutex);
    // Checked again under the lock, because another thread may have filled the list, or end may
    // have run, since wants_kept answered.
    if (!r.keeping || r.kept.size() >= kept_messages_max)
        return;
    // Only a repeat of the last kept message is dropped: five copies of A keep one, while A, B, A
    // keeps three.
    if (r.kept.empty() || r.kept.back() != message)
        r.kept.push_back(message);
}

int record_and_log(void* cb_data, int loglevel, const char* format, va_list args) {
    auto& r = *static_cast<Recorder*>(cb_data);
    const auto level = level_of(loglevel);
    const bool shown = sigrok_logger().should_log(level);
    const bool kept = wants_kept(r, loglevel);
    if (!shown && !kept)
        return SR_OK;
    gchar* text = g_strdup_vprintf(format, args);
    if (text == nullptr)
        return SR_OK;
    std::string message(text);
    g_free(text);
    // Trailing line ends are cut so that the logger's own line format holds and repeated messages
    // compare equal.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    if (kept)
        keep(r, message);
    if (shown)
        sigrok_logger().log(level, spdlog::string_view_t(message));
    return SR_OK;
}

}  // namespace

SigrokLogRecorder& SigrokLogRecorder::instance() {
    static SigrokLogRecorder installed = [] {
        // Warnings and errors always reach the callback, to be kept.
        sr_log_loglevel_set(std::max(loglevel_for(sigrok_logger().level()), static_cast<int>(SR_LOG_WARN)));
        sr_log_callback_set(record_and_log, &recorder());
        return SigrokLogRecorder{};
    }();
    return installed;
}

void SigrokLogRecorder::begin() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.kept.clear();
    r.keeping = true;
}

std::string SigrokLogRecorder::end() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.keeping = false;
    std::string joined;
    for (const auto& message : r.kept)
        joined += (joined.empty() ? "" : "; ") + message;
    r.kept.clear();
    return joined;
}

}  // namespace morvane
