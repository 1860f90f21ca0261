/*
 * Tests `build_hardware_trigger`, which turns a trigger configuration and a device's channel list
 * into a libsigrok edge trigger (`TriggerHandle`), a decision not to use one
 * (`HardwareTriggerSkipped`), or an `Error` naming the bad source. The fixture keeps `sr_channel`
 * objects and a `GSList` pointing at them, and `build` fills a `TriggerConfig` from a source, edge
 * and level before calling the function.
 */
#include "hardware_trigger.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using morvane::build_hardware_trigger;
using morvane::HardwareTriggerSkipped;
using morvane::TriggerHandle;
using morvane_common::Error;
using morvane_common::TriggerConfig;
using morvane_common::TriggerEdgeDir;

// A device's channel list: one analog channel ahead of 16 logic lines, so
// that logic lines are counted by type, not by position.
class ChannelList : public testing::Test {
protected:
    // Channel indexes follow insertion: the analog channel is 0 and logic lines are 1 to 16.
    ChannelList() {
        add(SR_CHANNEL_ANALOG);
        for (int i = 0; i < 16; ++i)
            add(SR_CHANNEL_LOGIC);
    }
    // Frees only the list nodes; the channels they point to belong to `channels_`.
    ~ChannelList() override { g_slist_free(list_); }

    // Logic line n sits one past its position because the analog channel comes first.
    sr_channel* logic(std::size_t n) { return &channels_[1 + n]; }

    // The level goes into the match's value unchanged, checked below with 0.25.
    morvane::HardwareTriggerSetup build(std::optional<std::string> source,
                                        TriggerEdgeDir dir = TriggerEdgeDir::Rising,
                                        float level = 0.5f) {
        TriggerConfig config;
        config.source = std::move(source);
        config.edge_dir = dir;
        config.level = level;
        return build_hardware_trigger(config, list_);
    }

private:
    // A deque keeps earlier elements in place on `push_back`, so pointers already stored in
    // `list_` stay valid.
    void add(int type) {
        channels_.push_back(sr_channel{nullptr, static_cast<int>(channels_.size()), type, TRUE,
                                       nullptr, nullptr});
        list_ = g_slist_append(list_, &channels_.back());
    }

    std::deque<sr_channel> channels_;
    GSList* list_ = nullptr;
};

// The letter prefix is case-insensitive, and a '+' sign and leading zeros are accepted. Rising,
// Falling and Any map to the rising, falling and edge match types. The result has one stage named
// "edge_trigger" with one match on the chosen logic line.
TEST_F(ChannelList, DigitalSourceGivesOneEdgeMatch) {
    struct Case {
        const char* source;
        TriggerEdgeDir dir;
        std::size_t line;
        int match;
    };
    const Case cases[] = {
        {"D3", TriggerEdgeDir::Rising, 3, SR_TRIGGER_RISING},
        {"d3", TriggerEdgeDir::Falling, 3, SR_TRIGGER_FALLING},
        {"D0", TriggerEdgeDir::Any, 0, SR_TRIGGER_EDGE},
        {"D+15", TriggerEdgeDir::Rising, 15, SR_TRIGGER_RISING},
        {"D007", TriggerEdgeDir::Rising, 7, SR_TRIGGER_RISING},
    };
    for (const auto& c : cases) {
        auto setup = build(c.source, c.dir, 0.25f);
        auto* trigger = std::get_if<TriggerHandle>(&setup);
        ASSERT_NE(trigger, nullptr) << c.source;
        EXPECT_STREQ((*trigger)->name, "edge_trigger");
        ASSERT_EQ(g_slist_length((*trigger)->stages), 1u);
        const auto* stage = static_cast<sr_trigger_stage*>((*trigger)->stages->data);
        ASSERT_EQ(g_slist_length(stage->matches), 1u);
        const auto* match = static_cast<sr_trigger_match*>(stage->matches->data);
        EXPECT_EQ(match->channel, logic(c.line)) << c.source;
        EXPECT_EQ(match->match, c.match) << c.source;
        EXPECT_EQ(match->value, 0.25f);
    }
}

// No source, or an analog source in either case, gives the skipped marker rather than an error.
TEST_F(ChannelList, NoOrAnalogSourceIsSkipped) {
    for (const auto& source : {std::optional<std::string>(), std::optional<std::string>("A0"),
                               std::optional<std::string>("a12")})
        EXPECT_TRUE(std::holds_alternative<HardwareTriggerSkipped>(build(source)))
            << source.value_or("(none)");
}

// A missing or non-numeric index and a negative one are invalid names, and an unknown letter is
// reported by its prefix. An index at or past the 16 logic lines is not found and quotes that
// count, so D16 fails while D15 above succeeds.
TEST_F(ChannelList, UnusableSourceFailsWithItsReason) {
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"CH1", "Invalid channel name: CH1"},
        {"", "Invalid channel name: "},
        {"D-1", "Invalid channel name: D-1"},
        {"X1", "Unknown channel type prefix: X"},
        {"D16", "Channel 'D16' not found (only 16 channels of that type)"},
        {"D99", "Channel 'D99' not found (only 16 channels of that type)"},
    };
    for (const auto& c : cases) {
        const auto setup = build(c.source);
        const auto* error = std::get_if<Error>(&setup);
        ASSERT_NE(error, nullptr) << c.source;
        EXPECT_EQ(error->message, c.message);
    }
}

}  // namespace
