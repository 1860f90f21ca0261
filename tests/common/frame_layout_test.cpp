/*
 * Checks FrameLayout, which gives each byte of a frame a kind and a total bit width. `uniform`
 * uses one kind for every byte, and the list constructor names the kind of each byte in order.
 * `describe` lists every byte as "index:kind:names". Digital bytes carry eight lines each, cut
 * short by the bit width (12 bits give D8-D11 in the second byte). Each analog byte is one
 * channel. `resolve` turns a case-insensitive name into the FrameChannel behind it.
 */
#include "frame_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using morvane_common::ByteKind;
using morvane_common::FrameChannel;
using morvane_common::FrameLayout;

// One-letter kinds keep the case tables readable.
constexpr ByteKind D = ByteKind::Digital;
constexpr ByteKind A = ByteKind::Analog;

TEST(FrameLayout, DescribesEveryByteAndCountsTheChannels) {
    struct Case {
        FrameLayout layout;
        const char* described;
        std::uint16_t digital_lines;
        std::uint16_t analog_channels;
    };
    const Case cases[] = {
        {FrameLayout::uniform(D, 16), "0:D:D0-D7,1:D:D8-D15", 16, 0},
        {FrameLayout::uniform(A, 16), "0:A:A0,1:A:A1", 0, 2},
        {FrameLayout::uniform(D, 8), "0:D:D0-D7", 8, 0},
        {FrameLayout::uniform(D, 12), "0:D:D0-D7,1:D:D8-D11", 12, 0},
        {FrameLayout({D, A}, 16), "0:D:D0-D7,1:A:A0", 8, 1},
        {FrameLayout({A, D}, 16), "0:A:A0,1:D:D0-D7", 8, 1},
        {FrameLayout({A, D, A}, 24), "0:A:A0,1:D:D0-D7,2:A:A1", 8, 2},
    };
    // The described layout labels each count failure, so the failing case can be seen.
    for (const auto& c : cases) {
        EXPECT_EQ(c.layout.describe(), c.described);
        EXPECT_EQ(c.layout.digital_line_count(), c.digital_lines) << c.described;
        EXPECT_EQ(c.layout.analog_channel_count(), c.analog_channels) << c.described;
    }
}

// Names count the channels of their type across the frame; what they resolve
// to is the hardware line, or the byte, behind them.
TEST(FrameLayout, ResolvesNamesToLinesAndBytes) {
    struct Case {
        FrameLayout layout;
        const char* name;
        std::optional<FrameChannel> channel;
    };
    const Case cases[] = {
        {FrameLayout::uniform(D, 16), "D0", FrameChannel{D, 0}},
        {FrameLayout::uniform(D, 16), "d15", FrameChannel{D, 15}},
        {FrameLayout::uniform(D, 16), "D16", std::nullopt},
        {FrameLayout::uniform(D, 16), "D99", std::nullopt},
        {FrameLayout::uniform(D, 16), "A0", std::nullopt},
        {FrameLayout::uniform(D, 16), "X9", std::nullopt},
        {FrameLayout::uniform(D, 16), "D", std::nullopt},
        {FrameLayout::uniform(D, 12), "D11", FrameChannel{D, 11}},
        {FrameLayout::uniform(D, 12), "D12", std::nullopt},
        {FrameLayout::uniform(A, 16), "A1", FrameChannel{A, 1}},
        {FrameLayout::uniform(A, 16), "a0", FrameChannel{A, 0}},
        {FrameLayout::uniform(A, 16), "A2", std::nullopt},
        {FrameLayout::uniform(A, 16), "D0", std::nullopt},
        {FrameLayout({D, A}, 16), "D7", FrameChannel{D, 7}},
        {FrameLayout({D, A}, 16), "D8", std::nullopt},
        {FrameLayout({D, A}, 16), "A0", FrameChannel{A, 1}},
        {FrameLayout({A, D}, 16), "D0", FrameChannel{D, 8}},
        {FrameLayout({A, D}, 16), "D7", FrameChannel{D, 15}},
        {FrameLayout({A, D}, 16), "A0", FrameChannel{A, 0}},
        {FrameLayout({A, D}, 16), "A1", std::nullopt},
    };
    // A name past the last channel of its kind, of the other kind, of an unknown letter or with no
    // index resolves to nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(c.layout.resolve(c.name), c.channel) << c.layout.describe() << " " << c.name;
    }
}

}  // namespace
