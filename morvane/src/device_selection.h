#pragma once

#include "result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Picks one of the devices a driver's scan found, given their serial numbers
// in scan order: the one whose serial is `wanted`, or the first one when no
// serial is asked for. The errors name what is attached, so that a wrong
// serial can be put right from the message alone.
morvane_common::Result<std::size_t> select_device(const std::vector<std::string>& serials,
                                                  const std::optional<std::string>& wanted,
                                                  std::string_view driver_name);

}  // namespace morvane
