/*
 * Tests converting a trigger delay in femtoseconds at a sample rate into the number of samples
 * kept before the trigger, capped at the capture depth, and rounding a sample count to a whole
 * percent of the depth.
 */
#include "pre_trigger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using morvane::nearest_percent;
using morvane::pre_trigger_samples;

// Samples are the whole part of delay × rate / 10^15, capped at depth; a delay of zero or less, a
// zero rate or a zero depth gives 0. E.g. 600 000 000 000 fs × 5 MHz / 10^15 = 3000. At the
// largest delay and 200 MHz, 9 223 372 036 854 775 807 × 2×10^8 / 10^15 ≈ 1 844 674 407 370.96,
// truncated to 1 844 674 407 370.
TEST(PreTriggerSamples, FollowTheDelayWithinTheDepth) {
    constexpr std::int64_t max_delay = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::int64_t delay_fs;
        std::uint64_t rate_hz;
        std::uint64_t depth;
        std::uint64_t samples;
    } cases[] = {
        {0, 200'000'000, 10'000, 0},
        {-1, 200'000'000, 10'000, 0},
        {std::numeric_limits<std::int64_t>::min(), max_u64, max_u64, 0},
        // 1 µs at 5 MHz: 5 samples exactly, and one femtosecond short of them.
        {1'000'000'000, 5'000'000, 10'000, 5},
        {999'999'999, 5'000'000, 10'000, 4},
        // 30 % of 10 000 samples at 5 MHz.
        {600'000'000'000, 5'000'000, 10'000, 3000},
        {1'000'000'000'000, 5'000'000, 5, 5},
        {1'000'000'000'000, 5'000'000, 0, 0},
        {1'000'000'000'000, 0, 10'000, 0},
        // Products beyond 64 bits, and quotients too.
        {max_delay, 200'000'000, max_u64, 1'844'674'407'370},
        {1'000'000'000'000'000, max_u64, max_u64, max_u64},
        {1'000'000'000'000'001, max_u64, max_u64 - 1, max_u64 - 1},
        {max_delay, max_u64, max_u64, max_u64},
        {max_delay, max_u64, 1'000, 1'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pre_trigger_samples(c.delay_fs, c.rate_hz, c.depth), c.samples)
            << c.delay_fs << " fs at " << c.rate_hz << " Hz, depth " << c.depth;
}

// Halves round up: 5 of 1000 is 0.5 % and gives 1, 15 gives 2, 14 gives 1. A zero depth gives 0,
// and max_u64/2 of max_u64 gives 50 without overflowing.
TEST(NearestPercent, RoundsToTheNearestWholePercent) {
    constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t samples;
        std::uint64_t depth;
        std::uint64_t percent;
    } cases[] = {
        {0, 1000, 0},       {3000, 10'000, 30}, {1000, 1000, 100}, {4, 1000, 0},
        {5, 1000, 1},       {14, 1000, 1},      {15, 1000, 2},     {0, 0, 0},
        {max_u64, max_u64, 100}, {max_u64 / 2, max_u64, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nearest_percent(c.samples, c.depth), c.percent) << c.samples << " of " << c.depth;
}

}  // namespace
