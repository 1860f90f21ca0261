#pragma once

#include "args.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace morvane {

// The exit statuses: a bad option value is not retried by a service
// manager, a runtime failure may mend at a restart.
namespace exit_status {
constexpr int config_error = 1;
constexpr int usage_error = 2;
constexpr int runtime_failure = 69;
}  // namespace exit_status

// Rates offered when the driver cannot list its own: 1, 10 and 100 MHz.
std::vector<std::uint64_t> default_sample_rates();

// Depths offered when the driver cannot list its own: 1, 2 and 5 times each
// power of ten from 1000 to 10^12.
std::vector<std::uint64_t> default_sample_depths();

// The depths whose capture fits in `memory` bytes, `frame_bytes` a frame;
// all of them when the memory is not known. A larger one could only fail,
// after the client waited for it.
std::vector<std::uint64_t> depths_within_memory(std::vector<std::uint64_t> depths,
                                                std::uint64_t frame_bytes,
                                                std::optional<std::uint64_t> memory);

// Prints the attached analyzers on standard output; the exit status.
int run_scan(const Args& args);

// Opens the device, binds the listeners and serves one client after another.
// Returns only on a fatal start-up failure, with the exit status.
int run_server(const Args& args, const AdcMode& adc_mode);

}  // namespace morvane
