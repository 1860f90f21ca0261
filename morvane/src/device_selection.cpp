/*
 * Chooses which analyzer to serve and builds the user-facing text around that choice.
 * select_device maps a requested serial to an index in scan order. The other functions take the
 * attached analyzers, each with model, serial, USB bus and address and whether this user may open
 * it. From these they build the open error, the --scan report and a warning when several are
 * attached. Empty serials are shown as "(none)" throughout.
 */
#include "device_selection.h"

#include <fmt/format.h>

#include <algorithm>

namespace morvane {

morvane_common::Result<std::size_t> select_device(const std::vector<std::string>& serials,
                                                  const std::optional<std::string>& wanted,
                                                  std::string_view driver_name) {
    using morvane_common::fail_with;
    // An empty scan is an error even when no serial is asked for.
    if (serials.empty())
        return fail_with(fmt::format("No devices found for driver '{}'", driver_name));
    if (!wanted)
        return std::size_t{0};
    // The first device with a matching serial wins, so duplicate serials resolve to the earliest
    // in scan order.
    const auto match = std::find(serials.begin(), serials.end(), *wanted);
    if (match != serials.end())
        return static_cast<std::size_t>(match - serials.begin());

    // Sorted: the scan's order is the bus's, which means nothing to a reader.
    std::vector<std::string> shown;
    // An empty serial becomes "(none)" so that it shows in the list instead of vanishing between
    // two commas.
    for (const auto& serial : serials)
        shown.push_back(serial.empty() ? "(none)" : serial);
    std::sort(shown.begin(), shown.end());
    return fail_with(fmt::format("No device with serial '{}' found for driver '{}'. Attached: {}",
                                 *wanted, driver_name, fmt::join(shown, ", ")));
}

namespace {

constexpr std::string_view udev_advice =
    "install the udev rules (sudo install -m 644 contrib/60-vexlo-analyzer.rules "
    "/etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger), "
    "then unplug and replug the analyzer; see the README";

std::string describe(const AttachedAnalyzer& analyzer) {
    return fmt::format("{} (serial {}) at USB {}.{}", analyzer.model,
                       analyzer.serial.empty() ? "(none)" : analyzer.serial, analyzer.bus,
                       analyzer.address);
}

}  // namespace

std::string no_analyzer_text(const std::vector<AttachedAnalyzer>& attached,
                             std::string_view driver_name) {
    std::vector<std::string> refused;
    for (const auto& analyzer : attached) {
        // Only analyzers this user cannot open are listed. If that leaves none, the text just asks
        // for an analyzer to be plugged in.
        if (!analyzer.accessible)
            refused.push_back(fmt::format("{} ({})", describe(analyzer), device_node(analyzer)));
    }
    if (refused.empty())
        return fmt::format("No devices found for driver '{}': plug an analyzer in", driver_name);
    return fmt::format("No permission to open {}: {}", fmt::join(refused, ", "), udev_advice);
}

std::string scan_report(const std::vector<AttachedAnalyzer>& attached,
                        std::string_view driver_name) {
    std::string report;
    bool any_accessible = false;
    for (const auto& analyzer : attached) {
        report += fmt::format("{}: {}\n", describe(analyzer),
                              analyzer.accessible ? "can be opened"
                                                  : "no permission to open " + device_node(analyzer));
        any_accessible = any_accessible || analyzer.accessible;
    }
    // The advice is added only when not one analyzer can be opened. An empty list therefore gives
    // a report made of that advice alone.
    if (!any_accessible)
        report += no_analyzer_text(attached, driver_name) + "\n";
    return report;
}

std::string several_attached_warning(const std::vector<std::string>& serials, std::size_t chosen) {
    std::vector<std::string> shown;
    for (const auto& serial : serials)
        shown.push_back(serial.empty() ? "(none)" : serial);
    // shown.at throws std::out_of_range when chosen is not an index of serials.
    return fmt::format("{} analyzers attached (serials {}); serving {}, the first the driver found. "
                       "Choose one with --serial.",
                       serials.size(), fmt::join(shown, ", "), shown.at(chosen));
}

}  // namespace morvane
