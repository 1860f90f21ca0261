#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

// An analyzer on the USB bus, as the kernel describes it.
struct AttachedAnalyzer {
    std::string model;
    std::string serial;
    unsigned bus = 0;
    unsigned address = 0;
    // This user may read and write its device node, as opening it takes.
    bool accessible = false;
};

// The Vexlo analyzers attached, in bus order, read from the kernel's USB
// device directory: unlike a driver's scan, this sees the ones this user
// may not open as well.
std::vector<AttachedAnalyzer> attached_analyzers(
    const std::filesystem::path& usb_devices = "/sys/bus/usb/devices");

// "/dev/bus/usb/001/004".
std::string device_node(const AttachedAnalyzer& analyzer);

}  // namespace morvane
