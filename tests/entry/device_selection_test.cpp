/*
 * Tests how the entry point picks one attached analyzer and what it tells the user when it cannot.
 * `select_device` takes the serials in the order the driver found them and an optional wanted
 * serial, and returns either an index into that list or an error with a message. `scan_report`,
 * `no_analyzer_text` and `several_attached_warning` build the user-facing text from the attached
 * analyzers and the driver name.
 */
#include "device_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A wanted serial must match exactly and the first match wins, so {"A1","B2","B2"} with "B2" gives
// 1. Without a wanted serial, index 0 is taken. An empty serial earlier in the list does not block
// a later match.
TEST(DeviceSelection, PicksBySerialOrTheFirst) {
    struct Case {
        std::vector<std::string> serials;
        std::optional<std::string> wanted;
        std::size_t index;
    };
    const Case cases[] = {
        {{"A1"}, std::nullopt, 0},
        {{"A1", "B2"}, std::nullopt, 0},
        {{"A1", "B2"}, "B2", 1},
        {{"A1", "B2", "B2"}, "B2", 1},
        {{"", "B2"}, "B2", 1},
    };
    for (const auto& c : cases) {
        const auto chosen = morvane::select_device(c.serials, c.wanted, "drv");
        // ASSERT ends the test at the first failing case, printing the error message, since
        // `value()` would be meaningless after a failure.
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(chosen.value(), c.index) << c.wanted.value_or("(first)");
    }
}

// From the cases: matching is case-sensitive ("a1" does not find "A1"), and the attached list in
// the message is sorted ("B2","A1" reads "A1, B2"). An empty serial is shown as "(none)". With
// nothing attached, the wanted serial is not mentioned at all.
TEST(DeviceSelection, FailuresNameWhatIsAttached) {
    struct Case {
        std::vector<std::string> serials;
        std::optional<std::string> wanted;
        const char* message;
    };
    const Case cases[] = {
        {{}, std::nullopt, "No devices found for driver 'drv'"},
        {{}, "A1", "No devices found for driver 'drv'"},
        {{"A1", "B2"}, "C3", "No device with serial 'C3' found for driver 'drv'. Attached: A1, B2"},
        {{"B2", "A1"}, "a1", "No device with serial 'a1' found for driver 'drv'. Attached: A1, B2"},
        {{"", "B2"}, "C3", "No device with serial 'C3' found for driver 'drv'. Attached: (none), B2"},
    };
    for (const auto& c : cases) {
        const auto chosen = morvane::select_device(c.serials, c.wanted, "drv");
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().message, c.message);
    }
}

// The third field is the bus, fixed at 1 here; the reports show it as "USB 1.<address>" and in the
// node path /dev/bus/usb/001/<address>.
morvane::AttachedAnalyzer analyzer(const char* model, const char* serial, unsigned address,
                                   bool accessible) {
    return {model, serial, 1, address, accessible};
}

// What a user reads when nothing can be served, and what --scan prints: none
// attached and none this user may open are told apart, each with its next
// step.
TEST(DeviceSelection, ScanReportTellsAbsentFromRefused) {
    // Each analyzer gets one line in the given order; a refused one names its device node with bus
    // and address padded to three digits, e.g. address 12 gives /dev/bus/usb/001/012.
    struct Case {
        std::vector<morvane::AttachedAnalyzer> attached;
        const char* report;
    };
    const std::string plug_in = "No devices found for driver 'drv': plug an analyzer in\n";
    const std::string udev =
        "install the udev rules (sudo install -m 644 contrib/60-vexlo-analyzer.rules "
        "/etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger), "
        "then unplug and replug the analyzer; see the README\n";
    const Case cases[] = {
        {{}, "No devices found for driver 'drv': plug an analyzer in\n"},
        {{analyzer("VexloPro", "A1", 4, true)}, "VexloPro (serial A1) at USB 1.4: can be opened\n"},
        {{analyzer("VexloPro", "A1", 4, true), analyzer("Vexlo Lite", "", 12, false)},
         "VexloPro (serial A1) at USB 1.4: can be opened\n"
         "Vexlo Lite (serial (none)) at USB 1.12: no permission to open /dev/bus/usb/001/012\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvane::scan_report(c.attached, "drv"), c.report);

    // When the only analyzer attached is refused, a closing line names it again with the udev
    // steps. With one openable analyzer beside a refused one (third case above), no such line is
    // added.
    const auto refused = morvane::scan_report({analyzer("VexloPro", "A1", 4, false)}, "drv");
    EXPECT_EQ(refused, "VexloPro (serial A1) at USB 1.4: no permission to open /dev/bus/usb/001/004\n"
                       "No permission to open VexloPro (serial A1) at USB 1.4 "
                       "(/dev/bus/usb/001/004): " + udev);
    // `no_analyzer_text` carries no trailing newline; `scan_report` adds it when nothing is
    // attached.
    EXPECT_EQ(morvane::no_analyzer_text({}, "drv") + "\n", plug_in);
}

// Serials keep the driver's order here (not sorted), the count is of all entries including the
// empty one, and the index chooses which is named as served.
TEST(DeviceSelection, SeveralAttachedWarningNamesAllAndTheOneServed) {
    EXPECT_EQ(morvane::several_attached_warning({"B2", "", "A1"}, 0),
              "3 analyzers attached (serials B2, (none), A1); serving B2, the first the driver found. "
              "Choose one with --serial.");
}

}  // namespace
