#pragma once

#include "result.h"
#include "usb_analyzers.h"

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

// When no analyzer can be opened: none attached, with the advice to plug
// one in, or attached but not for this user to open, with the udev rules to
// install.
std::string no_analyzer_text(const std::vector<AttachedAnalyzer>& attached,
                             std::string_view driver_name);

// What --scan prints: one line per analyzer attached, with its model,
// serial, USB bus and address and whether this user may open it; when none
// can be opened, what to do about it.
std::string scan_report(const std::vector<AttachedAnalyzer>& attached,
                        std::string_view driver_name);

// Several analyzers attached and none asked for by serial: names them all
// and the one taken, so that a user learns of --serial.
std::string several_attached_warning(const std::vector<std::string>& serials, std::size_t chosen);

}  // namespace morvane
