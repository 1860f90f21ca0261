#include "device_selection.h"

#include <fmt/format.h>

#include <algorithm>

namespace morvane {

morvane_common::Result<std::size_t> select_device(const std::vector<std::string>& serials,
                                                  const std::optional<std::string>& wanted,
                                                  std::string_view driver_name) {
    using morvane_common::fail_with;
    if (serials.empty())
        return fail_with(fmt::format("No devices found for driver '{}'", driver_name));
    if (!wanted)
        return std::size_t{0};
    const auto match = std::find(serials.begin(), serials.end(), *wanted);
    if (match != serials.end())
        return static_cast<std::size_t>(match - serials.begin());

    // Sorted: the scan's order is the bus's, which means nothing to a reader.
    std::vector<std::string> shown;
    for (const auto& serial : serials)
        shown.push_back(serial.empty() ? "(none)" : serial);
    std::sort(shown.begin(), shown.end());
    return fail_with(fmt::format("No device with serial '{}' found for driver '{}'. Attached: {}",
                                 *wanted, driver_name, fmt::join(shown, ", ")));
}

}  // namespace morvane
