/*
 * Tests find_trigger_analog and find_trigger_digital, which search interleaved frames for the
 * first edge on one channel and return whether it was found, the frame index and the level of the
 * last whole frame. The level passed in carries over from the previous capture. With
 * level_unknown, the first frame only sets the level. Hand-picked tables cover thresholds,
 * directions, strides and invalid input. A parameterised sweep then compares both searches with
 * the reference in expected_search for edges at many positions and strides.
 */
#include "trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvane_common;
using Bytes = std::vector<std::uint8_t>;

constexpr auto Rising = TriggerEdgeDir::Rising;
constexpr auto Falling = TriggerEdgeDir::Falling;
constexpr auto Any = TriggerEdgeDir::Any;

// A miss always has index 0, so only the found flag and the last level distinguish misses.
TriggerSearchResult found(std::uint64_t index, std::uint8_t last) {
    return {true, index, last};
}
TriggerSearchResult not_found(std::uint8_t last) {
    return {false, 0, last};
}

TEST(FindTriggerAnalog, Cases) {
    // A frame is stride bytes, and the sample is byte channel of each frame. A value at or above
    // the threshold is high. For example, in "rising from unknown", 10 and 20 are low and 200 is
    // high at index 2, and the last frame's 50 gives level_low. With threshold 0 every value is
    // high, so falling can never fire. A channel at or beyond the stride, a stride of 0 or larger
    // than the buffer, or an empty buffer all give a miss that echoes the previous level. A
    // trailing partial frame is ignored.
    const struct {
        std::string name;
        Bytes data;
        std::size_t stride;
        std::size_t channel;
        std::uint8_t threshold;
        TriggerEdgeDir edge;
        std::uint8_t previous;
        TriggerSearchResult expected;
    } cases[] = {
        {"rising from unknown", {10, 20, 200, 50}, 1, 0, 128, Rising, level_unknown, found(2, level_low)},
        {"rising, previous high, first frame low", {10, 20, 200, 50}, 1, 0, 128, Rising, level_high, found(2, level_low)},
        {"falling from unknown", {10, 20, 200, 50}, 1, 0, 128, Falling, level_unknown, found(3, level_low)},
        {"edge between captures", {200, 10}, 1, 0, 128, Rising, level_low, found(0, level_low)},
        {"edge between captures, falling", {10, 200}, 1, 0, 128, Falling, level_high, found(0, level_high)},
        {"one frame from unknown", {200}, 1, 0, 128, Rising, level_unknown, not_found(level_high)},
        {"one frame after low", {200}, 1, 0, 128, Rising, level_low, found(0, level_high)},
        {"threshold is inclusive", {99, 100}, 1, 0, 100, Rising, level_unknown, found(1, level_high)},
        {"any, all equal", {7, 7, 7}, 1, 0, 128, Any, level_unknown, not_found(level_low)},
        {"any, all equal and high", {200, 200}, 1, 0, 128, Any, level_unknown, not_found(level_high)},
        {"any, first change", {200, 200, 3, 200}, 1, 0, 128, Any, level_unknown, found(2, level_high)},
        {"threshold 0: falling never fires", {0, 255, 0}, 1, 0, 0, Falling, level_unknown, not_found(level_high)},
        {"threshold 0: rising only after low", {0, 255}, 1, 0, 0, Rising, level_low, found(0, level_high)},
        {"threshold 0: rising from unknown", {0, 255}, 1, 0, 0, Rising, level_unknown, not_found(level_high)},
        {"threshold 255: only 255 is high", {254, 255}, 1, 0, 255, Rising, level_unknown, found(1, level_high)},
        {"stride 2, channel 1", {0, 5, 0, 200}, 2, 1, 128, Rising, level_unknown, found(1, level_high)},
        {"channel 2 of stride 2 is invalid", {0, 5, 0, 200}, 2, 2, 128, Rising, level_unknown, not_found(level_unknown)},
        {"invalid echoes previous", {0, 5, 0, 200}, 2, 2, 128, Rising, level_high, not_found(level_high)},
        {"stride 0", {1, 2}, 0, 0, 128, Rising, level_low, not_found(level_low)},
        {"stride beyond the buffer", {1, 2}, 3, 0, 128, Rising, level_low, not_found(level_low)},
        {"empty buffer", {}, 1, 0, 128, Rising, level_unknown, not_found(level_unknown)},
        {"trailing partial frame ignored", {0, 0, 0, 0, 255}, 2, 0, 128, Rising, level_unknown, not_found(level_low)},
        {"last level from the last whole frame", {0, 0, 255, 0, 0}, 2, 0, 128, Rising, level_unknown, found(1, level_high)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_trigger_analog(c.data, c.stride, c.channel, c.threshold, c.edge, c.previous), c.expected)
            << c.name;
    }
}

TEST(FindTriggerDigital, Cases) {
    const struct {
        std::string name;
        Bytes data;
        std::size_t stride;
        std::size_t line;
        TriggerEdgeDir edge;
        std::uint8_t previous;
        TriggerSearchResult expected;
    } cases[] = {
        {"line 0 rising", {0, 0, 1, 1}, 1, 0, Rising, level_unknown, found(2, level_high)},
        {"other lines do not count", {0xFE, 0x00, 0xFE, 0x01}, 1, 0, Rising, level_unknown, found(3, level_high)},
        {"line 7 falling", {0x80, 0x80, 0x7F}, 1, 7, Falling, level_unknown, found(2, level_low)},
        {"line 9 of stride 2", {255, 0, 0, 2}, 2, 9, Rising, level_unknown, found(1, level_high)},
        {"edge between captures", {1, 1}, 1, 0, Rising, level_low, found(0, level_high)},
        {"rising needs low first", {1, 1, 0, 1}, 1, 0, Rising, level_unknown, found(3, level_high)},
        {"any", {1, 1, 0}, 1, 0, Any, level_high, found(2, level_low)},
        {"one frame", {1}, 1, 0, Any, level_unknown, not_found(level_high)},
        {"line 16 of stride 2 is invalid", {0, 0, 0, 0}, 2, 16, Rising, level_unknown, not_found(level_unknown)},
        {"invalid echoes previous", {0, 0, 0, 0}, 2, 16, Rising, level_low, not_found(level_low)},
        {"line 15 of stride 2 is valid", {0, 0, 0, 0x80}, 2, 15, Rising, level_unknown, found(1, level_high)},
        {"stride 0", {1}, 0, 0, Rising, level_low, not_found(level_low)},
        {"stride beyond the buffer", {1}, 2, 0, Rising, level_low, not_found(level_low)},
        {"empty buffer", {}, 1, 0, Rising, level_high, not_found(level_high)},
        {"five bytes, stride 2", {0, 0, 1, 0, 0}, 2, 0, Any, level_unknown, found(1, level_high)},
        {"fifth byte of stride 2 ignored", {0, 0, 0, 0, 1}, 2, 0, Any, level_unknown, not_found(level_low)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_trigger_digital(c.data, c.stride, c.line, c.edge, c.previous), c.expected) << c.name;
    }
}

// The search tests many frames at once; an edge must be found at the same
// frame wherever it falls relative to those blocks and whatever the stride.
// The expectation is worked out frame by frame from the definition.
TriggerSearchResult expected_search(const Bytes& levels, TriggerEdgeDir edge, std::uint8_t previous) {
    // The reference walks frame by frame. With an unknown previous level, frame 0 only sets the
    // level and the search starts at frame 1. The last level is the last frame's entry of levels
    // as it stands, whether or not an edge is found.
    std::size_t k = 0;
    bool high = previous == level_high;
    if (previous == level_unknown) {
        high = levels[0] != 0;
        k = 1;
    }
    const std::uint8_t last = levels.back();
    for (; k < levels.size(); ++k) {
        const bool now = levels[k] != 0;
        // An edge is a change of level. now == (edge == Rising) accepts a change to high for
        // Rising and a change to low for Falling.
        if (now != high && (edge == Any || now == (edge == Rising))) {
            return found(k, last);
        }
        high = now;
    }
    return not_found(last);
}

// channel is the byte within the frame. The digital search uses bit 3 of that byte.
struct SweepCase {
    std::size_t stride;
    std::size_t channel;
    std::size_t frames;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << "stride " << c.stride << ", byte " << c.channel << ", " << c.frames << " frames";
}

class TriggerSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(TriggerSweep, FindsEdgesAtEveryPosition) {
    // The positions cover both ends, the middle, and p + 5, p + 6 and p + 7 around each step of
    // 256. For example, p = 250 gives 250, 251, 255, 256 and 257, which straddle frame 256, and
    // the next p is 506.
    const auto [stride, channel, frames] = GetParam();
    std::vector<std::size_t> positions{0, 1, frames / 2, frames - 2, frames - 1};
    for (std::size_t p = 250; p < frames; p += 256) {
        positions.insert(positions.end(), {p, p + 1, p + 5, p + 6, p + 7});
    }
    for (const std::size_t edge_at : positions) {
        // Positions near the end, such as p + 7, can fall past the last frame. They are skipped
        // rather than clamped.
        if (edge_at >= frames) {
            continue;
        }
        for (const bool low_first : {true, false}) {
            // Level steps at edge_at, and a short pulse back two frames later.
            Bytes levels(frames, low_first ? 0 : 1);
            // The level flips for two frames and then returns, so a second edge follows two frames
            // later. The search must report the first edge, not the second.
            for (std::size_t k = edge_at; k < frames && k < edge_at + 2; ++k) {
                levels[k] = low_first ? 1 : 0;
            }
            // Noise on the neighbouring bits and bytes must not count.
            Bytes analog(frames * stride, 0x55);
            Bytes digital(frames * stride, 0xF7);
            for (std::size_t k = 0; k < frames; ++k) {
                analog[k * stride + channel] = levels[k] ? 200 : 100;
                digital[k * stride + channel] = levels[k] ? 0xFF : 0xF7;
            }
            for (const auto edge : {Rising, Falling, Any}) {
                for (const std::uint8_t previous : {level_low, level_high, level_unknown}) {
                    const auto expected = expected_search(levels, edge, previous);
                    EXPECT_EQ(find_trigger_analog(analog, stride, channel, 150, edge, previous), expected)
                        << "analog edge at " << edge_at << " previous " << int(previous);
                    // channel * 8 + 3 selects bit 3 of the same byte the analog search reads, so
                    // both searches see the same levels.
                    EXPECT_EQ(find_trigger_digital(digital, stride, channel * 8 + 3, edge, previous), expected)
                        << "digital edge at " << edge_at << " previous " << int(previous);
                }
            }
        }
    }
}

// Strides run from 1 to 8, with the channel first, in the middle or last in the frame. The frame
// counts 255, 256 and 257 end just before, at and just after the sweep's step of 256 frames.
INSTANTIATE_TEST_SUITE_P(Strides, TriggerSweep,
                         testing::Values(SweepCase{1, 0, 1100}, SweepCase{2, 0, 1100}, SweepCase{2, 1, 1100},
                                         SweepCase{3, 2, 700}, SweepCase{4, 1, 600}, SweepCase{4, 3, 600},
                                         SweepCase{5, 4, 600}, SweepCase{8, 0, 600}, SweepCase{8, 5, 600},
                                         SweepCase{1, 0, 256}, SweepCase{2, 1, 257}, SweepCase{1, 0, 255}));

}  // namespace
