/*
 * Lists the analyzers found under a sysfs USB device directory. Vendor and product identifiers
 * filter the entries, and bus and device numbers locate each device node, whose permissions decide
 * whether this user can open it. Entries missing any needed attribute are skipped, not reported.
 */
#include "usb_analyzers.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

namespace morvane {

namespace {

// The identifiers the driver and the udev rules match.
constexpr std::string_view vendor_id = "2f7e";
constexpr std::string_view product_ids[] = {"0131", "0132"};

// A sysfs attribute's text without its newline; none when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& device, const char* name) {
    std::ifstream in(device / name);
    std::string text;
    // A missing file and an empty file both give none, since getline fails on either.
    if (!in || !std::getline(in, text))
        return std::nullopt;
    return text;
}

std::optional<unsigned> number_attribute(const std::filesystem::path& device, const char* name) {
    const auto text = attribute(device, name);
    if (!text)
        return std::nullopt;
    try {
        // Text stoul cannot read as a number, or one too large for it, throws and gives none.
        return static_cast<unsigned>(std::stoul(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<AttachedAnalyzer> attached_analyzers(const std::filesystem::path& usb_devices) {
    std::vector<AttachedAnalyzer> found;
    std::error_code error;
    // The error_code keeps a missing or unreadable directory from throwing: the loop then runs
    // zero times and the list is empty.
    for (const auto& entry : std::filesystem::directory_iterator(usb_devices, error)) {
        const auto& device = entry.path();
        // A missing attribute is an empty optional, which never equals the vendor, so the entry is
        // skipped.
        if (attribute(device, "idVendor") != vendor_id)
            continue;
        const auto product = attribute(device, "idProduct");
        if (!product || std::find(std::begin(product_ids), std::end(product_ids), *product) ==
                            std::end(product_ids))
            continue;
        const auto bus = number_attribute(device, "busnum");
        const auto address = number_attribute(device, "devnum");
        if (!bus || !address)
            continue;
        AttachedAnalyzer analyzer;
        analyzer.model = attribute(device, "product").value_or("unknown");
        analyzer.serial = attribute(device, "serial").value_or("");
        analyzer.bus = *bus;
        analyzer.address = *address;
        analyzer.accessible = ::access(device_node(analyzer).c_str(), R_OK | W_OK) == 0;
        found.push_back(std::move(analyzer));
    }
    // Directory order is not defined, so the list is ordered by bus, then address.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.bus, a.address) < std::pair(b.bus, b.address);
    });
    return found;
}

std::string device_node(const AttachedAnalyzer& analyzer) {
    return fmt::format("/dev/bus/usb/{:03}/{:03}", analyzer.bus, analyzer.address);
}

}  // namespace morvane
