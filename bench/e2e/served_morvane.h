#pragma once

// morvane under the emulated analyzers, as the end-to-end benchmarks run it.

#include "child_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e_bench {

// Starts morvane on `port` (and port + 1) under vexlo-emu with the given
// emulator options and waits until it listens; none, with its output
// printed, when it did not start.
std::unique_ptr<morvane_test::BackgroundProcess> start_served_morvane(std::vector<std::string> emulator_options,
                                                                      std::uint16_t port);

}  // namespace e2e_bench
