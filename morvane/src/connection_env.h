#pragma once

#include "twinlan.h"

namespace morvane {

// The clients' connection timings, with the keepalive timings taken from
// MORVANE_KEEPALIVE when it is set: "IDLE,INTERVAL,PROBES", seconds and a
// count, each at least 1 (tests lower them to see a vanished client dropped
// in seconds). A value that does not read so is reported and the defaults
// are kept.
morvane_common::ConnectionTimings connection_timings_from_env();

}  // namespace morvane
