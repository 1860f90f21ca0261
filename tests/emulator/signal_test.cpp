/*
 * Unit tests for the emulator's signal layer. They cover how signal and fault specs are parsed,
 * which bytes a SampleStream yields after its header for each signal, channel count, channel mask
 * and test pattern, and the text form of transfer log entries. Stream checks read through bytes_of
 * and compare each byte with emu_test::counter_byte, so they share their packing rule with the
 * USB-level tests. The demo test calls signal_sample directly, to see single samples rather than
 * packed bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "usb_helpers.h"
#include "vexlo_emu/faults.h"
#include "vexlo_emu/signal.h"
#include "vexlo_emu/transfer_log.h"

namespace {

using vexlo_emu::Faults;
using vexlo_emu::SampleStream;
using vexlo_emu::SignalKind;
using vexlo_emu::SignalSpec;
using vexlo_emu::TestPattern;

// Reads length bytes from stream offset onwards, header included. Callers pass 4 plus a
// sample-byte index to skip the 4-byte header.
std::vector<std::uint8_t> bytes_of(const SampleStream& stream, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    stream.copy(offset, out.data(), length);
    return out;
}

TEST(SignalSpecTest, ParsesTheThreeSignalsAndRefusesOthers) {
    struct Case {
        const char* text;
        bool ok;
        SignalSpec expected;
    };
    const Case cases[] = {
        {"counter", true, {SignalKind::Counter, 0, 0}},
        {"demo", true, {SignalKind::Demo, 0, 0}},
        {"square:3:100", true, {SignalKind::Square, 3, 100}},
        {"square:15:2", true, {SignalKind::Square, 15, 2}},
        {"square:16:100", false, {}},
        {"square:3:1", false, {}},
        {"square:3", false, {}},
        {"square:3:10x", false, {}},
        {"square:3:4194305", false, {}},
        {"noise", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        const auto parsed = SignalSpec::parse(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text;
        // The value is read only when both sides agree on success, so a wrong ok() gives one
        // failure instead of reading an empty result.
        if (parsed.ok() && c.ok) {
            EXPECT_EQ(parsed.value(), c.expected) << c.text;
            // Round trip: to_string must print each accepted spec exactly as it was written.
            EXPECT_EQ(parsed.value().to_string(), c.text);
        }
    }
}

TEST(SampleStreamTest, CounterPacksEveryChannelCountAfterTheHeader) {
    for (const unsigned channels : {2u, 4u, 8u, 16u}) {
        // The default spec streams the counter, as the expected bytes show. The header bytes
        // passed in, {1, 2, 3, 4}, appear verbatim at offsets 0 to 3.
        const auto stream = SampleStream::make({}, TestPattern::None, channels, 0xFFFF, {1, 2, 3, 4});
        // Six bytes are read but only the first four, the header, are compared.
        const auto head = bytes_of(*stream, 0, 6);
        EXPECT_EQ((std::vector<std::uint8_t>(head.begin(), head.begin() + 4)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
        // Far into the stream, across the table's wrap, at an odd offset.
        for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{123457}, std::uint64_t{5} << 30}) {
            // Each start is a sample-byte index, so 4 is added to skip the header.
            const auto data = bytes_of(*stream, 4 + start, 300000);
            for (std::size_t i = 0; i < data.size(); ++i) {
                // ASSERT stops at the first wrong byte instead of reporting thousands of them.
                ASSERT_EQ(data[i], emu_test::counter_byte(channels, start + i)) << channels << " channels, byte " << start + i;
            }
        }
    }
}

TEST(SampleStreamTest, TwoChannelCounterByteHoldsSamplesZeroToThree) {
    const auto stream = SampleStream::make({}, TestPattern::None, 2, 0xFF, {});
    // With 2 channels each byte packs four 2-bit samples, low bits first: 0, 1, 2, 3 give
    // 0b11100100, which is 0xE4.
    EXPECT_EQ(bytes_of(*stream, 4, 1)[0], 0xE4);
}

TEST(SampleStreamTest, DisabledChannelsReadZero) {
    const auto stream = SampleStream::make({}, TestPattern::None, 8, 0x0F, {});
    const auto data = bytes_of(*stream, 4, 512);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Mask 0x0F keeps D0 to D3 only, so counter byte 0x1F reads 0x0F.
        ASSERT_EQ(data[i], i & 0x0F);
    }
}

TEST(SampleStreamTest, SquareWaveTogglesItsLineEveryHalfPeriod) {
    const SignalSpec square{SignalKind::Square, 9, 10};
    const auto stream = SampleStream::make(square, TestPattern::None, 16, 0xFFFF, {});
    const auto data = bytes_of(*stream, 4, 2 * 40);
    for (std::size_t sample = 0; sample < 40; ++sample) {
        const unsigned value = data[2 * sample] | (data[2 * sample + 1] << 8);
        // Period 10: samples 0 to 4 are low and 5 to 9 are high, repeating every 10 samples.
        EXPECT_EQ(value, sample % 10 >= 5 ? 1u << 9 : 0u) << sample;
    }
    // A line above the channel count is not sampled.
    const auto narrow = SampleStream::make(square, TestPattern::None, 8, 0xFF, {});
    for (const std::uint8_t byte : bytes_of(*narrow, 4, 40)) {
        EXPECT_EQ(byte, 0);
    }
}

TEST(SampleStreamTest, DemoCarriesClockTriangleSineAndUartText) {
    const SignalSpec demo{SignalKind::Demo, 0, 0};
    for (std::uint64_t i = 1; i < 4000; ++i) {
        const auto now = vexlo_emu::signal_sample(demo, 16, i);
        const auto before = vexlo_emu::signal_sample(demo, 16, i - 1);
        EXPECT_NE(now & 1, before & 1) << "D0 is a clock at sample " << i;
        const int step = static_cast<int>(now & 0x7F) - static_cast<int>(before & 0x7F);
        // The low 7 bits, D0 included, move by exactly one between neighbouring samples.
        EXPECT_TRUE(step == 1 || step == -1) << "lane 0 is a triangle at sample " << i;
    }
    // Decode the first UART frame on D7: 8 samples per bit, start bit low.
    std::uint64_t start = 0;
    // Scans for the start bit, the first sample with D7 (0x80) low. This relies on the line idling
    // high before the first frame.
    while (vexlo_emu::signal_sample(demo, 8, start) & 0x80) {
        ++start;
    }
    unsigned character = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        // Bit b occupies samples start+8(b+1) to start+8(b+1)+7, and +4 picks the middle. For
        // example, bit 0 is read at start+12.
        const std::uint64_t middle = start + 8 * (bit + 1) + 4;
        // Bits arrive least significant first.
        character |= ((vexlo_emu::signal_sample(demo, 8, middle) >> 7) & 1) << bit;
    }
    EXPECT_EQ(character, static_cast<unsigned>(vexlo_emu::kDemoUartText[0]));
}

TEST(SampleStreamTest, TestModesHaveTheirOwnPatterns) {
    const auto usb = SampleStream::make({}, TestPattern::UsbTest, 16, 0xFFFF, {});
    const auto usb_bytes = bytes_of(*usb, 4, 600);
    for (std::size_t i = 0; i < usb_bytes.size(); ++i) {
        // The USB test pattern ignores the signal: byte i is i mod 256 at 16 channels.
        ASSERT_EQ(usb_bytes[i], i & 0xFF);
    }
    const auto walking = SampleStream::make({}, TestPattern::Emulation, 8, 0xFF, {});
    const auto walking_bytes = bytes_of(*walking, 4, 16);
    for (std::size_t i = 0; i < walking_bytes.size(); ++i) {
        // The emulation pattern at 8 channels is a walking one: 0x01, 0x02 and so on up to 0x80,
        // then it repeats.
        ASSERT_EQ(walking_bytes[i], 1u << (i % 8));
    }
}

TEST(FaultsTest, ParsesEachFormAndRefusesOthers) {
    Faults faults;
    for (const char* spec : {"stall:100", "unplug:0x200", "aux-never-ready", "aux-never-ready:3", "aux-wrong:1", "aux-wrong:3:2",
                             "control-fail:4", "control-fail:12:2", "clock-index-stuck", "base-clock-zero",
                             "control-delay:4:3000", "control-delay:0x10:50:2", "submit-fail:0:3",
                             "submit-fail:0x81:5:2"}) {
        // One Faults object takes every spec in turn, and each add sets its own fields.
        EXPECT_TRUE(faults.add(spec).ok()) << spec;
    }
    EXPECT_EQ(faults.stall_after_bytes, 100u);
    EXPECT_EQ(faults.unplug_after_bytes, 0x200u);
    EXPECT_TRUE(faults.aux_never_ready_all);
    // aux-wrong:1 has no count, so both writes checked here, the 1st and the 7th, hit block 1.
    EXPECT_TRUE(faults.aux_wrong_for(1, 1));
    EXPECT_TRUE(faults.aux_wrong_for(1, 7));
    EXPECT_FALSE(faults.aux_wrong_for(2, 1));
    EXPECT_FALSE(faults.aux_wrong_for(3, 1));
    // aux-wrong:3:2 hits only the 2nd write to block 3.
    EXPECT_TRUE(faults.aux_wrong_for(3, 2));
    ASSERT_EQ(faults.control_failures.size(), 2u);
    // Entries keep the order they were added in; this one comes from control-fail:12:2.
    EXPECT_EQ(faults.control_failures[1].nth, 2u);
    EXPECT_TRUE(faults.clock_index_stuck);
    EXPECT_TRUE(faults.base_clock_zero);
    EXPECT_FALSE(faults.replug_after_ms.has_value());
    EXPECT_EQ(faults.control_delay(4, 1), std::chrono::milliseconds(3000));
    EXPECT_EQ(faults.control_delay(0x10, 2), std::chrono::milliseconds(50));
    // control-delay:0x10:50:2 delays only the 2nd occurrence, so the 1st gets 0.
    EXPECT_EQ(faults.control_delay(0x10, 1), std::chrono::milliseconds(0));
    EXPECT_EQ(faults.control_delay(5, 1), std::chrono::milliseconds(0));
    for (const unsigned nth : {2u, 3u, 4u}) {
        // submit-fail:0:3 refuses only the 3rd submission on endpoint 0.
        EXPECT_EQ(faults.submit_refused(0, nth), nth == 3) << nth;
    }
    for (const unsigned nth : {4u, 5u, 6u, 7u}) {
        // submit-fail:0x81:5:2 refuses two submissions starting at the 5th, so the 5th and 6th
        // fail and the 4th and 7th pass.
        EXPECT_EQ(faults.submit_refused(0x81, nth), nth == 5 || nth == 6) << nth;
    }
    Faults replug;
    ASSERT_TRUE(replug.add("unplug:5:250").ok());
    EXPECT_EQ(replug.unplug_after_bytes, 5u);
    // A second number after unplug is the replug delay in milliseconds.
    EXPECT_EQ(replug.replug_after_ms, 250u);
    for (const char* spec : {"stall", "stall:x", "unplug:1:2:3", "aux-wrong", "aux-wrong:3:0", "control-fail:4:0", "control-fail:70000",
                             "clock-index-stuck:1", "fire:1", "", "control-delay:4", "control-delay:70000:5",
                             "control-delay:4:5:0", "submit-fail:0", "submit-fail:2:1", "submit-fail:0x81:0",
                             "submit-fail:0:1:0"}) {
        // A fresh Faults for each spec, so no refusal can come from an earlier spec's state.
        Faults other;
        EXPECT_FALSE(other.add(spec).ok()) << spec;
    }
}

TEST(TransferLogTest, FormatsControlAndBulkLines) {
    vexlo_emu::LogEntry control{.device = 1,
                                .kind = vexlo_emu::LogEntry::Kind::Control,
                                .in = false,
                                .request_type = 0x40,
                                .request = 1,
                                .value = 12,
                                .index = 0,
                                .data = {1, 0, 0, 0},
                                .size = 0,
                                .status = 0};
    EXPECT_EQ(vexlo_emu::format_log_entry(control),
              "dev1 ctrl out type=0x40 req=1 value=12 index=0 len=4 data=01000000 status=0");
    vexlo_emu::LogEntry bulk{.device = 0, .kind = vexlo_emu::LogEntry::Kind::Bulk, .in = true, .data = {}, .size = 4096, .status = -2};
    // The bulk line names endpoint 0x81 though the entry has no endpoint field. It prints size
    // instead of a data length, and status as a signed number.
    EXPECT_EQ(vexlo_emu::format_log_entry(bulk), "dev0 bulk in ep=0x81 size=4096 status=-2");
}

}  // namespace
