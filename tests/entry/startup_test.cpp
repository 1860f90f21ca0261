/*
 * Checks the default sample-rate and sample-depth lists and how depths are trimmed to what memory
 * can hold, comparing each call to the morvane functions with fixed numbers.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(DefaultLists, RatesAreOneTenAndHundredMegahertz) {
    EXPECT_EQ(morvane::default_sample_rates(),
              (std::vector<std::uint64_t>{1'000'000, 10'000'000, 100'000'000}));
}

TEST(DefaultLists, DepthsAreThirtyStepsOfOneTwoFive) {
    const auto depths = morvane::default_sample_depths();
    // Depths step 1, 2, 5 in each decade from 1000 up to 5e12, so ten decades of three give 30
    // entries, and each decade starts at an index that is a multiple of three.
    ASSERT_EQ(depths.size(), 30u);
    EXPECT_EQ(depths.front(), 1000u);
    EXPECT_EQ(depths[1], 2000u);
    EXPECT_EQ(depths[2], 5000u);
    EXPECT_EQ(depths[3], 10'000u);
    // Index 27 opens the tenth decade: 1000 × 10^9 = 1e12.
    EXPECT_EQ(depths[27], 1'000'000'000'000u);
    EXPECT_EQ(depths[28], 2'000'000'000'000u);
    EXPECT_EQ(depths.back(), 5'000'000'000'000u);
}

// DEPTHS? offers only what a capture can hold in memory.
TEST(DefaultLists, DepthsAreBoundedByMemory) {
    struct Case {
        std::uint64_t frame_bytes;
        std::optional<std::uint64_t> memory;
        std::size_t kept;
        std::uint64_t largest;
    };
    // Worked example: 8e9 bytes of 2-byte frames hold 4e9 frames, so 2e9 at index 19 is the
    // largest depth kept, and 20 are kept; with 1-byte frames 8e9 frames fit, so 5e9 at index 20
    // is kept too; 1000 bytes hold 500 frames, below the smallest depth, so none is kept.
    const Case cases[] = {
        {2, 8'000'000'000, 20, 2'000'000'000},  // 4e9 frames of 2 bytes fit; 5e9 do not
        {1, 8'000'000'000, 21, 5'000'000'000},
        {2, 4'000'000'000, 20, 2'000'000'000},  // exactly full
        {2, 3'999'999'999, 19, 1'000'000'000},
        {2, std::nullopt, 30, 5'000'000'000'000},  // unknown memory: all
        {2, 1'000, 0, 0},
    };
    for (const auto& c : cases) {
        const auto depths = morvane::depths_within_memory(morvane::default_sample_depths(),
                                                          c.frame_bytes, c.memory);
        // Unknown memory is printed as 0 in the failure message.
        ASSERT_EQ(depths.size(), c.kept) << c.memory.value_or(0);
        if (!depths.empty())
            EXPECT_EQ(depths.back(), c.largest);
    }
}

}  // namespace
