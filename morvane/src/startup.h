#pragma once

#include "args.h"

#include <cstdint>
#include <vector>

namespace morvane {

// Rates offered when the driver cannot list its own: 1, 10 and 100 MHz.
std::vector<std::uint64_t> default_sample_rates();

// Depths offered when the driver cannot list its own: 1, 2 and 5 times each
// power of ten from 1000 to 10^12.
std::vector<std::uint64_t> default_sample_depths();

// Opens the device, binds the listeners and serves one client after another.
// Returns only on a fatal start-up failure, with the exit status.
int run_server(const Args& args, const AdcMode& adc_mode);

}  // namespace morvane
