#include "startup.h"

#include <gtest/gtest.h>

namespace {

TEST(DefaultLists, RatesAreOneTenAndHundredMegahertz) {
    EXPECT_EQ(morvane::default_sample_rates(),
              (std::vector<std::uint64_t>{1'000'000, 10'000'000, 100'000'000}));
}

TEST(DefaultLists, DepthsAreThirtyStepsOfOneTwoFive) {
    const auto depths = morvane::default_sample_depths();
    ASSERT_EQ(depths.size(), 30u);
    EXPECT_EQ(depths.front(), 1000u);
    EXPECT_EQ(depths[1], 2000u);
    EXPECT_EQ(depths[2], 5000u);
    EXPECT_EQ(depths[3], 10'000u);
    EXPECT_EQ(depths[27], 1'000'000'000'000u);
    EXPECT_EQ(depths[28], 2'000'000'000'000u);
    EXPECT_EQ(depths.back(), 5'000'000'000'000u);
}

}  // namespace
