#pragma once

// What a capture handed to its front end, checked against what the emulated
// device sampled, and the driver's log lines at or above a level.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sigrok_harness.h"
#include "vexlo_emu/signal.h"

namespace driver_test {

// Delivered samples equal the device's signal from sample first on.
::testing::AssertionResult matches_signal(const Feed& feed, const vexlo_emu::SignalSpec& signal, unsigned channels,
                                          std::uint64_t first = 0);

// The lines logged at level or above (SR_LOG_ERR for errors, SR_LOG_WARN
// for what a front end prints by default).
std::vector<std::string> lines_at(const LogCapture& log, int level);

}  // namespace driver_test
