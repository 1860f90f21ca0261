/*
 * Logs how far a running capture has come, from a GLib timeout source attached to the capture's
 * main context. The constructor creates and attaches the source. Each tick formats the count that
 * samples_so_far gives against the depth. The destructor detaches the source, so no tick can reach
 * a destroyed object. Ticks run on whichever thread iterates that context.
 */
#include "capture_progress.h"

#include "log.h"

#include <fmt/format.h>

namespace morvane {

// The percent is whole and rounded down: 1200000 of 5000000 gives 120000000 / 5000000 = 24. A
// depth of 0 gives 0 rather than a division by zero.
std::string progress_text(std::uint64_t samples, std::uint64_t depth) {
    const std::uint64_t percent = depth == 0 ? 0 : samples * 100 / depth;
    return fmt::format("Capture: {} of {} samples ({}%)", samples, depth, percent);
}

CaptureProgress::CaptureProgress(GMainContext* context, std::chrono::seconds interval,
                                 std::function<std::uint64_t()> samples_so_far,
                                 std::uint64_t depth)
    : samples_so_far_(std::move(samples_so_far)),
      depth_(depth),
      source_(g_timeout_source_new_seconds(static_cast<guint>(interval.count()))) {
    // `this` is the callback data and there is no destroy notify, so the object has to outlive the
    // attached source; the destructor sees to that.
    g_source_set_callback(source_, &CaptureProgress::tick, this, nullptr);
    g_source_attach(source_, context);
}

CaptureProgress::~CaptureProgress() {
    // Destroying the source detaches it, so tick never runs again; the unref then drops the
    // reference g_timeout_source_new_seconds returned.
    g_source_destroy(source_);
    g_source_unref(source_);
}

gboolean CaptureProgress::tick(gpointer self) {
    auto* progress = static_cast<CaptureProgress*>(self);
    morvane_common::log::get("morvane::sigrok_device")
        .info("{}", progress_text(progress->samples_so_far_(), progress->depth_));
    // Keeps the source due every interval until the destructor removes it.
    return G_SOURCE_CONTINUE;
}

}  // namespace morvane
