#pragma once

// USB descriptors of the two models, as answered to GET_DESCRIPTOR and as
// the sysfs "descriptors" attribute that libusb enumerates from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexlo_emu/emulator.h"

namespace vexlo_emu {

std::vector<std::uint8_t> device_descriptor(Model model);
std::vector<std::uint8_t> config_descriptor(Model model);
// String 0 is the language list; 1 manufacturer, 2 product, 3 serial number.
std::optional<std::vector<std::uint8_t>> string_descriptor(std::uint8_t index, Model model, const std::string& serial);

const char* product_name(Model model);
std::uint16_t product_id(Model model);
// sysfs "speed" in Mbit/s: the Lite is a high-speed device, the Pro a SuperSpeed one.
const char* speed_mbps(Model model);

}  // namespace vexlo_emu
