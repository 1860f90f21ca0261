/*
 * Tests parsing of the threshold list, given as a GVariant array of (low, high) pairs, and the
 * choice of the nearest listed level for a voltage. The cases show that only pairs with equal
 * finite ends become levels, sorted ascending, and that anything other than a pair array gives
 * none. The choice is always a listed level: it rounds halfway up, is marked clamped once it lies
 * more than half a step beyond either end, and is none for a non-finite voltage or an empty list.
 */
#include "voltage_threshold.h"

#include "glib_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using morvane::nearest_threshold;
using morvane::parse_threshold_levels;
using morvane::VariantRef;

using Pairs = std::vector<std::pair<double, double>>;

// g_variant_builder_end returns a floating reference; sinking it gives VariantRef a full reference
// to own.
VariantRef pair_array(const Pairs& pairs) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(dd)"));
    for (const auto& [low, high] : pairs)
        g_variant_builder_add(&builder, "(dd)", low, high);
    return VariantRef(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// 0 to 6 V in 0.1 V steps, summed step by step as the analyzer's driver
// lists them, so that the top level falls a little short of 6 V.
Pairs listed_as_the_driver_lists_them() {
    Pairs pairs;
    // Adding 0.1 repeatedly drifts, so the last value stays under 6.0 and the loop still yields 61
    // levels, 0 to 6 inclusive.
    for (double d = 0.0; d <= 6.0; d += 0.1) {
        // Any value within 0.05 of zero becomes exactly 0, which the test below compares with
        // exact equality.
        const double v = (d > -0.05 && d < 0.05) ? 0 : d;
        pairs.emplace_back(v, v);
    }
    return pairs;
}

TEST(ThresholdLevels, AreTheListedSingleLevelsInOrder) {
    const auto listed = listed_as_the_driver_lists_them();
    const auto levels = parse_threshold_levels(pair_array(listed).get());
    ASSERT_EQ(levels.size(), 61u);
    EXPECT_EQ(levels.front(), 0.0);
    EXPECT_NEAR(levels.back(), 6.0, 1e-9);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The 0.5 to 3.3 range and the NaN pair are dropped, and 2.0 and 1.0 come back sorted as {1.0,
    // 2.0}.
    EXPECT_EQ(parse_threshold_levels(pair_array({{2.0, 2.0}, {0.5, 3.3}, {nan, nan}, {1.0, 1.0}}).get()),
              (std::vector<double>{1.0, 2.0}));
    // A single tuple rather than an array of them yields no levels.
    const VariantRef not_pairs(g_variant_ref_sink(g_variant_new("(dd)", 1.0, 1.0)));
    EXPECT_TRUE(parse_threshold_levels(not_pairs.get()).empty());
    EXPECT_TRUE(parse_threshold_levels(nullptr).empty());
}

TEST(NearestThreshold, RoundsToTheNearestStepAndClampsToTheRange) {
    const auto levels = parse_threshold_levels(pair_array(listed_as_the_driver_lists_them()).get());
    struct Case {
        float volts;
        double level;
        bool clamped;
    };
    // Levels are 0.1 V apart: 1.74 V rounds down to 1.7 and 1.76 V up to 1.8. Within half a step
    // of an end the choice is not clamped (-0.04 V, 6.04 V), while beyond it it is (-0.06 V, 6.06
    // V).
    const Case cases[] = {
        {2.5f, 2.5, false},  {1.7f, 1.7, false},  {1.74f, 1.7, false}, {1.76f, 1.8, false},
        {0.0f, 0.0, false},  {-0.04f, 0.0, false}, {-0.06f, 0.0, true}, {-5.0f, 0.0, true},
        // 6 V itself is the top level, though the list's falls short of it.
        {6.0f, 6.0, false},  {6.04f, 6.0, false},  {6.06f, 6.0, true},  {1e30f, 6.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.volts));
        const auto choice = nearest_threshold(levels, c.volts);
        ASSERT_TRUE(choice);
        // Exactly a listed level, as the driver takes only those.
        EXPECT_NE(std::find(levels.begin(), levels.end(), choice->level), levels.end());
        EXPECT_NEAR(choice->level, c.level, 1e-9);
        EXPECT_EQ(choice->clamped, c.clamped);
    }
}

TEST(NearestThreshold, GoesUpFromHalfwayAndTakesNoNonFiniteValue) {
    const std::vector<double> levels{1.0, 2.0};
    // 1.5 lies exactly halfway between 1.0 and 2.0 and goes up.
    EXPECT_EQ(nearest_threshold(levels, 1.5)->level, 2.0);
    EXPECT_EQ(nearest_threshold(levels, 1.4999)->level, 1.0);
    // 2.5 is exactly half a step above the top level, so it is still not clamped, while 2.51 is.
    EXPECT_FALSE(nearest_threshold(levels, 2.5)->clamped);
    EXPECT_TRUE(nearest_threshold(levels, 2.51)->clamped);
    // A single level: anything else is held to it.
    EXPECT_TRUE(nearest_threshold({3.0}, 3.01)->clamped);
    EXPECT_FALSE(nearest_threshold({3.0}, 3.0)->clamped);
    // NaN and both infinities give no choice, as does an empty list.
    for (const double volts : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(nearest_threshold(levels, volts)) << volts;
    }
    EXPECT_FALSE(nearest_threshold({}, 1.0));
}

}  // namespace
