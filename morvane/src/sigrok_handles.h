#pragma once

#include <libsigrok/libsigrok.h>

#include <memory>

namespace morvane {

// sr_exit also lets each driver close and free its device instances, so the
// context is the one owner of the opened device.
struct ContextExit {
    void operator()(sr_context* context) const { sr_exit(context); }
};
using ContextHandle = std::unique_ptr<sr_context, ContextExit>;

struct SessionDestroy {
    void operator()(sr_session* session) const { sr_session_destroy(session); }
};
using SessionHandle = std::unique_ptr<sr_session, SessionDestroy>;

// A session does not own the trigger installed on it.
struct TriggerFree {
    void operator()(sr_trigger* trigger) const { sr_trigger_free(trigger); }
};
using TriggerHandle = std::unique_ptr<sr_trigger, TriggerFree>;

}  // namespace morvane
