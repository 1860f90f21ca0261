#pragma once

#include <glib.h>

#include <functional>

namespace morvane {

// A GLib source in the main context that runs a capture's libsigrok session.
// Any thread may wake it; its callback then runs on the thread running that
// context, inside sr_session_run, which is where a capture can be ended
// without a request outliving it. The source is removed with the waker.
class CaptureWaker {
public:
    CaptureWaker(GMainContext* context, std::function<void()> on_wake);
    ~CaptureWaker();
    CaptureWaker(const CaptureWaker&) = delete;
    CaptureWaker& operator=(const CaptureWaker&) = delete;

    // Makes the callback due; safe from any thread.
    void wake();

private:
    struct Source;
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
    static GSourceFuncs* source_funcs();

    Source* source_;
    std::function<void()> on_wake_;
};

}  // namespace morvane
