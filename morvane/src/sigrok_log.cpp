#include "sigrok_log.h"

#include <libsigrok/libsigrok.h>

#include <glib.h>

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace morvane {

namespace {

// Enough to name a cause; a failing driver may repeat itself many times.
constexpr std::size_t kept_messages_max = 4;

struct Recorder {
    sr_log_callback previous = nullptr;
    void* previous_data = nullptr;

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

void keep(Recorder& r, int loglevel, const char* format, va_list args) {
    if (loglevel > SR_LOG_WARN)
        return;
    std::lock_guard lock(r.mutex);
    if (!r.keeping || r.kept.size() >= kept_messages_max)
        return;
    gchar* text = g_strdup_vprintf(format, args);
    if (text == nullptr)
        return;
    std::string message(text);
    g_free(text);
    if (r.kept.empty() || r.kept.back() != message)
        r.kept.push_back(std::move(message));
}

int record_and_pass_on(void* cb_data, int loglevel, const char* format, va_list args) {
    auto& r = *static_cast<Recorder*>(cb_data);
    va_list copy;
    va_copy(copy, args);
    keep(r, loglevel, format, copy);
    va_end(copy);
    return r.previous != nullptr ? r.previous(r.previous_data, loglevel, format, args) : SR_OK;
}

}  // namespace

SigrokLogRecorder& SigrokLogRecorder::instance() {
    static SigrokLogRecorder installed = [] {
        auto& r = recorder();
        sr_log_callback_get(&r.previous, &r.previous_data);
        sr_log_callback_set(record_and_pass_on, &r);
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
