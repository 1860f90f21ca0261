#include "device_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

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
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(chosen.value(), c.index) << c.wanted.value_or("(first)");
    }
}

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

}  // namespace
