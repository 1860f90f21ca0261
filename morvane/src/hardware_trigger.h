#pragma once

#include "result.h"
#include "sigrok_handles.h"
#include "types.h"

#include <glib.h>

#include <variant>

namespace morvane {

// No hardware trigger applies: no source, or an analog one.
struct HardwareTriggerSkipped {};

using HardwareTriggerSetup =
    std::variant<TriggerHandle, HardwareTriggerSkipped, morvane_common::Error>;

// The libsigrok trigger for a digital source: "edge_trigger", one stage, one
// match on the source's logic channel, counted among `channels` (the
// device's channel list) by type. Not yet installed on any session.
HardwareTriggerSetup build_hardware_trigger(const morvane_common::TriggerConfig& config,
                                            const GSList* channels);

}  // namespace morvane
