/*
 * Tests the software trigger, which searches a captured block for the configured edge when the
 * device cannot trigger. `analog_threshold` turns a 0-to-1 level into a byte threshold, and
 * `TriggerStateKey` records the source, level and edge a remembered level belongs to.
 * `TriggerStateCache` keeps the last line level across captures, so an edge at a capture's first
 * frame is found. Its generation lets a search started before a `forget` avoid restoring a level.
 */
#include "software_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using morvane::analog_threshold;
using morvane::search_software_trigger;
using morvane::TriggerStateCache;
using morvane::TriggerStateKey;
using morvane_common::Capture;
using morvane_common::TriggerConfig;
using morvane_common::TriggerEdgeDir;

TEST(AnalogThreshold, ScalesClampsAndTruncates) {
    const std::pair<float, int> cases[] = {
        {0.5f, 127},  {1.0f, 255},    {0.0f, 0},  {-0.0f, 0},
        {2.0f, 255},  {-1.0f, 0},     {0.999f, 254},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto& [level, threshold] : cases)
        EXPECT_EQ(analog_threshold(level), threshold) << level;
}

// The source is compared exactly, case included, and the level by float equality, so 0.0 equals
// -0.0 while NaN never matches, not even itself. Two default keys match.
TEST(TriggerStateKey, MatchesOnlyTheSameSettings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const TriggerStateKey base{"D3", 0.0f, TriggerEdgeDir::Rising};
    EXPECT_TRUE(base.matches(base));
    EXPECT_TRUE(base.matches({"D3", -0.0f, TriggerEdgeDir::Rising}));
    EXPECT_FALSE(base.matches({"D4", 0.0f, TriggerEdgeDir::Rising}));
    EXPECT_FALSE(base.matches({"d3", 0.0f, TriggerEdgeDir::Rising}));
    EXPECT_FALSE(base.matches({std::nullopt, 0.0f, TriggerEdgeDir::Rising}));
    EXPECT_FALSE(base.matches({"D3", 0.5f, TriggerEdgeDir::Rising}));
    EXPECT_FALSE(base.matches({"D3", 0.0f, TriggerEdgeDir::Any}));
    const TriggerStateKey with_nan{"D3", nan, TriggerEdgeDir::Rising};
    EXPECT_FALSE(with_nan.matches(with_nan));
    EXPECT_TRUE(TriggerStateKey{}.matches(TriggerStateKey{}));
}

class SoftwareSearch : public testing::Test {
protected:
    SoftwareSearch() {
        config_.source = "D0";
        config_.edge_dir = TriggerEdgeDir::Rising;
    }

    // `unit_size` is the bytes per frame. The search is told its capture began under `generation`
    // when set, and otherwise under the cache's current generation.
    std::optional<std::uint64_t> search(std::vector<std::uint8_t> bytes,
                                        std::uint16_t unit_size = 1) {
        Capture capture;
        capture.data.assign(bytes.begin(), bytes.end());
        capture.unit_size = unit_size;
        return search_software_trigger(capture, config_, state_, generation.value_or(state_.generation()));
    }

    TriggerConfig config_;
    TriggerStateCache state_;
    // The generation the searched capture started under; the current one
    // when unset.
    std::optional<std::uint64_t> generation;
};

// {1,0,0} holds only a falling edge, so nothing is found and 0 is remembered. The next capture's
// first frame is 1, which against that 0 is a rising edge at frame 0.
TEST_F(SoftwareSearch, EdgeBetweenTwoCapturesIsFoundAtTheFirstFrame) {
    EXPECT_EQ(search({1, 0, 0}), std::nullopt);
    EXPECT_EQ(state_.previous_level(TriggerStateKey::from(config_)), 0);
    EXPECT_EQ(search({1, 1}), 0u);
    EXPECT_EQ(state_.previous_level(TriggerStateKey::from(config_)), 1);
}

// After `forget`, and after a level change that gives a different key, the remembered 0 is not
// used, so a capture opening with 1 finds no edge at frame 0.
TEST_F(SoftwareSearch, ForgottenOrChangedSettingsStartWithoutALevel) {
    EXPECT_EQ(search({0}), std::nullopt);
    state_.forget();
    EXPECT_EQ(search({1, 1}), std::nullopt);

    EXPECT_EQ(search({0}), std::nullopt);
    config_.level = 0.25f;
    EXPECT_EQ(search({1, 1}), std::nullopt);
}

// A START during a capture forgets the level; the capture's own search,
// ending after it, must not bring a level back for the next capture.
TEST_F(SoftwareSearch, ForgetDuringACaptureIsNotUndoneByItsSearch) {
    // The search began before the `forget`, so it leaves previous_level at 2 instead of its
    // capture's final 0, and the next capture's leading 1 is not taken for an edge.
    generation = state_.generation();
    state_.forget();
    EXPECT_EQ(search({1, 0}), std::nullopt);
    EXPECT_EQ(state_.previous_level(TriggerStateKey::from(config_)), 2);
    generation.reset();
    EXPECT_EQ(search({1, 1}), std::nullopt);
}

// "a1" reads byte 1 of each two-byte frame: 5, 126, then 127. At 0.5 the threshold is 127, so
// frame 2 is the first to reach it and 1 is remembered.
TEST_F(SoftwareSearch, AnalogSourceComparesBytesWithTheThreshold) {
    config_.source = "a1";
    config_.level = 0.5f;
    EXPECT_EQ(search({0, 5, 0, 126, 0, 127}, 2), 2u);
    EXPECT_EQ(state_.previous_level(TriggerStateKey::from(config_)), 1);
}

// Unknown prefix, malformed name, a logic line past the 16 bits of a two-byte frame, analog byte 5
// past two bytes, or no source: all return nothing.
TEST_F(SoftwareSearch, UnusableSourcesFindNothing) {
    for (const char* source : {"X1", "CH1", "D99", "A5"}) {
        config_.source = source;
        EXPECT_EQ(search({0, 1, 0, 1}, 2), std::nullopt) << source;
    }
    config_.source.reset();
    EXPECT_EQ(search({0, 1}), std::nullopt);
}

// The D8 search uses another key, so D0's remembered 0 survives and D0's next {1} is an edge at
// frame 0.
TEST_F(SoftwareSearch, InvalidSearchKeepsTheRememberedLevel) {
    EXPECT_EQ(search({0}), std::nullopt);
    // Line 8 lies beyond one-byte frames: the search echoes the unknown level
    // it was given, which is not remembered.
    config_.source = "D8";
    EXPECT_EQ(search({1}), std::nullopt);
    config_.source = "D0";
    EXPECT_EQ(search({1}), 0u);
}

}  // namespace
