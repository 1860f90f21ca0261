/*
 * Wraps a custom GLib source whose only function is dispatch. wake sets the source's ready time to
 * 0, so the context dispatches it on its next iteration. dispatch resets the ready time to -1 and
 * then calls on_wake_. Source extends GSource with a pointer back to the waker, set before the
 * source is attached.
 */
#include "capture_waker.h"

#include <utility>

namespace morvane {

struct CaptureWaker::Source {
    GSource base;
    CaptureWaker* owner;
};

gboolean CaptureWaker::dispatch(GSource* source, GSourceFunc, gpointer) {
    // Due again only when woken again.
    g_source_set_ready_time(source, -1);
    // GSource is the first member of Source, so casting the pointer the context passes back
    // recovers the owner.
    reinterpret_cast<Source*>(source)->owner->on_wake_();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs* CaptureWaker::source_funcs() {
    // Only dispatch is given; with no prepare or check, readiness comes from the ready time alone.
    static GSourceFuncs funcs = {nullptr, nullptr, &CaptureWaker::dispatch, nullptr, nullptr, nullptr};
    return &funcs;
}

CaptureWaker::CaptureWaker(GMainContext* context, std::function<void()> on_wake)
    : source_(reinterpret_cast<Source*>(g_source_new(source_funcs(), sizeof(Source)))),
      on_wake_(std::move(on_wake)) {
    source_->owner = this;
    g_source_attach(&source_->base, context);
}

CaptureWaker::~CaptureWaker() {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
}

void CaptureWaker::wake() {
    // A ready time of 0 makes the source due at once, and the dispatch follows on the context's
    // thread.
    g_source_set_ready_time(&source_->base, 0);
}

}  // namespace morvane
