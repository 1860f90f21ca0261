/*
 * Table tests for the SCPI parsing helpers and a few small types. It covers `from_scpi` for edge
 * directions, `parse_channel_hwname`, the *IDN? string, the TriggerConfig defaults and Capture
 * frame counts. `parse_scpi_line` runs as one parameterized test, fed by instantiations grouped by
 * argument kind: bare commands, integers, floats, free text and channel commands. Two plain tests
 * cover the float results that `==` cannot compare: NaN and negative zero.
 */
#include "scpi.h"
#include "types.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace morvane_common;

// Matching is exact and case-sensitive. Surrounding spaces are not trimmed, and abbreviations or
// other words give nothing.
TEST(FromScpi, AcceptsOnlyTheThreeExactWords) {
    const struct {
        std::string text;
        std::optional<TriggerEdgeDir> expected;
    } cases[] = {
        {"RISING", TriggerEdgeDir::Rising},
        {"FALLING", TriggerEdgeDir::Falling},
        {"ANY", TriggerEdgeDir::Any},
        {"rising", std::nullopt},
        {"Rising", std::nullopt},
        {" ANY", std::nullopt},
        {"ANY ", std::nullopt},
        {"EITHER", std::nullopt},
        {"RISE", std::nullopt},
        {"FALL", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_scpi(c.text), c.expected) << "'" << c.text << "'";
    }
}

// One ASCII letter, in either case, followed by an unsigned decimal that may start with '+' and
// with leading zeros. The index may go up to the uint64_t maximum, and one past it fails. A letter
// that takes more than one byte in UTF-8 is refused.
TEST(ParseChannelHwname, TakesOneAsciiLetterAndAnUnsignedIndex) {
    using Name = std::pair<char32_t, std::uint64_t>;
    const struct {
        std::string text;
        std::optional<Name> expected;
    } cases[] = {
        {"D0", Name{U'D', 0}},
        {"a12", Name{U'a', 12}},
        {"D+3", Name{U'D', 3}},
        {"D007", Name{U'D', 7}},
        {"z1", Name{U'z', 1}},
        {"D18446744073709551615", Name{U'D', 18446744073709551615u}},
        {"D18446744073709551616", std::nullopt},
        {"D", std::nullopt},
        {"D+", std::nullopt},
        {"D++1", std::nullopt},
        {"D+-1", std::nullopt},
        {"D-1", std::nullopt},
        {"D 1", std::nullopt},
        {"D1 ", std::nullopt},
        {"D0x1", std::nullopt},
        {"CH1", std::nullopt},
        {"7D", std::nullopt},
        {"@1", std::nullopt},
        {"", std::nullopt},
        {"\xC3\x84" "1", std::nullopt},  // Ä
        {"\xCE\xB1" "1", std::nullopt},  // α
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_channel_hwname(c.text), c.expected) << "'" << c.text << "'";
    }
}

// The four fields are joined as they are, so an empty field leaves two commas side by side. A
// comma inside a field stays, so "A,B" makes the result read as five fields.
TEST(DeviceInfo, IdnJoinsTheFieldsWithCommas) {
    EXPECT_EQ((DeviceInfo{"V", "M", "", "1.0"}.to_idn_string()), "V,M,,1.0");
    EXPECT_EQ((DeviceInfo{"A,B", "M", "S", "2"}.to_idn_string()), "A,B,M,S,2");
    EXPECT_EQ(DeviceInfo{}.to_idn_string(), ",,,");
}

TEST(TriggerConfig, StartsWithTheDefaultsOfANewDevice) {
    const TriggerConfig config;
    EXPECT_FALSE(config.source.has_value());
    // 1'000'000'000'000 fs is 10^12 × 10^-15 s = 1 ms.
    EXPECT_EQ(config.delay_fs, 1'000'000'000'000);
    EXPECT_EQ(config.level, 0.0f);
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Rising);
}

// The frame count is data size / unit size, rounded down: 5 bytes of 2-byte frames give 2. A unit
// size of 0 gives 0 instead of a division.
TEST(Capture, CountsWholeFramesAndNoneWithoutAFrameSize) {
    EXPECT_EQ((Capture{.data = SampleBytes(5), .unit_size = 2}.frame_count()), 2u);
    EXPECT_EQ((Capture{.data = SampleBytes(5), .unit_size = 0}.frame_count()), 0u);
}

struct LineCase {
    std::string line;
    std::optional<ScpiCommand> expected;
};

// Names the case after its line, with bytes outside printable ASCII escaped.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << "'";
    for (const char ch : c.line) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte >= 0x7F) {
            *os << fmt::format("\\x{:02X}", byte);
        } else {
            *os << ch;
        }
    }
    *os << "'";
}

class ParseScpiLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseScpiLine, GivesTheCommandTheLineSpells) {
    EXPECT_EQ(parse_scpi_line(GetParam().line), GetParam().expected);
}

// Limits used below for the largest integers accepted and for overflowing floats.
const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
const std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
const std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
const float inf = std::numeric_limits<float>::infinity();

// Bare commands must be spelled exactly in upper case and take no argument or trailing characters.
// White space around them is trimmed, including the multi-byte UTF-8 white space characters in
// these cases. A line of only white space gives nothing.
INSTANTIATE_TEST_SUITE_P(WholeLines, ParseScpiLine, testing::Values(
    LineCase{"*IDN?", scpi::Idn{}},
    LineCase{"CHANS?", scpi::Chans{}},
    LineCase{"LAYOUT?", scpi::Layout{}},
    LineCase{"RATES?", scpi::Rates{}},
    LineCase{"DEPTHS?", scpi::Depths{}},
    LineCase{"ARMED?", scpi::Armed{}},
    LineCase{"START", scpi::Start{}},
    LineCase{"SINGLE", scpi::Single{}},
    LineCase{"STOP", scpi::Stop{}},
    LineCase{"FORCE", scpi::Force{}},
    LineCase{"  START  ", scpi::Start{}},
    LineCase{"\tSTOP\r", scpi::Stop{}},
    LineCase{"\xC2\xA0" "FORCE" "\xE3\x80\x80", scpi::Force{}},
    LineCase{"\xE2\x80\x8A" "ARMED?" "\xC2\x85", scpi::Armed{}},
    LineCase{"start", std::nullopt},
    LineCase{"Start", std::nullopt},
    LineCase{"*idn?", std::nullopt},
    LineCase{"START 1", std::nullopt},
    LineCase{"STOP;", std::nullopt},
    LineCase{"IDN?", std::nullopt},
    LineCase{"", std::nullopt},
    LineCase{"    ", std::nullopt},
    LineCase{"\xE2\x80\x8B" "STOP", std::nullopt}));  // a zero-width space is no white space

// The keyword and the number are separated by spaces only: a tab or no gap fails. A single '+',
// leading zeros and a trailing space are allowed. Each field keeps its own range: depth goes up to
// the uint64_t maximum, ADC mode up to 255, and the delay covers int64_t. A '-' before an unsigned
// field fails, even for zero.
INSTANTIATE_TEST_SUITE_P(Integers, ParseScpiLine, testing::Values(
    LineCase{"DEPTH 1000", scpi::SetDepth{1000}},
    LineCase{"DEPTH  +1000", scpi::SetDepth{1000}},
    LineCase{"DEPTH 0001000 ", scpi::SetDepth{1000}},
    LineCase{"DEPTH 18446744073709551615", scpi::SetDepth{u64_max}},
    LineCase{"DEPTH 18446744073709551616", std::nullopt},
    LineCase{"DEPTH -1", std::nullopt},
    LineCase{"DEPTH 1k", std::nullopt},
    LineCase{"DEPTH +", std::nullopt},
    LineCase{"DEPTH ++1", std::nullopt},
    LineCase{"DEPTH 1 000", std::nullopt},
    LineCase{"DEPTH", std::nullopt},
    LineCase{"DEPTH\t1000", std::nullopt},
    LineCase{"DEPTH1000", std::nullopt},
    LineCase{"RATE 100000000", scpi::SetRate{100'000'000}},
    LineCase{"RATE 1e6", std::nullopt},
    LineCase{"RATE 1.0", std::nullopt},
    LineCase{"RATE 0x10", std::nullopt},
    LineCase{"ADC:MODE 255", scpi::AdcMode{255}},
    LineCase{"ADC:MODE +0", scpi::AdcMode{0}},
    LineCase{"ADC:MODE 256", std::nullopt},
    LineCase{"ADC:MODE -0", std::nullopt},
    LineCase{"TRIG:DELAY -1000000", scpi::TriggerDelay{-1'000'000}},
    LineCase{"TRIG:DELAY +5", scpi::TriggerDelay{5}},
    LineCase{"TRIG:DELAY -9223372036854775808", scpi::TriggerDelay{i64_min}},
    LineCase{"TRIG:DELAY 9223372036854775807", scpi::TriggerDelay{i64_max}},
    LineCase{"TRIG:DELAY 9223372036854775808", std::nullopt},
    LineCase{"TRIG:DELAY -9223372036854775809", std::nullopt},
    LineCase{"TRIG:DELAY 1.5", std::nullopt},
    LineCase{"TRIG:DELAY +-5", std::nullopt},
    LineCase{"TRIG:DELAY -+5", std::nullopt},
    LineCase{"TRIG:DELAY -", std::nullopt}));

// Decimal floats with an optional sign, fraction and exponent are accepted. Values too large
// become ±infinity. Values too small become 0, while 1e-40 stays as the nearest float. "inf" and
// "infinity" are accepted in any case. Hexadecimal, "nan(…)", a lone '.', an unfinished exponent,
// a unit or digit separators are refused, and so is a keyword longer than "TRIG:LEV".
INSTANTIATE_TEST_SUITE_P(Floats, ParseScpiLine, testing::Values(
    LineCase{"TRIG:LEV 0.5", scpi::TriggerLevel{0.5f}},
    LineCase{"TRIG:LEV 0.000000", scpi::TriggerLevel{0.0f}},
    LineCase{"TRIG:LEV 1", scpi::TriggerLevel{1.0f}},
    LineCase{"TRIG:LEV 1.", scpi::TriggerLevel{1.0f}},
    LineCase{"TRIG:LEV .5", scpi::TriggerLevel{0.5f}},
    LineCase{"TRIG:LEV +.5", scpi::TriggerLevel{0.5f}},
    LineCase{"TRIG:LEV -0.25", scpi::TriggerLevel{-0.25f}},
    LineCase{"TRIG:LEV 25E-2", scpi::TriggerLevel{0.25f}},
    LineCase{"TRIG:LEV 2.5e+1", scpi::TriggerLevel{25.0f}},
    LineCase{"TRIG:LEV 0.1", scpi::TriggerLevel{0.1f}},
    LineCase{"TRIG:LEV 1e39", scpi::TriggerLevel{inf}},
    LineCase{"TRIG:LEV -1e39", scpi::TriggerLevel{-inf}},
    LineCase{"TRIG:LEV 1e999999999999999999999", scpi::TriggerLevel{inf}},
    LineCase{"TRIG:LEV 3.4028235e38", scpi::TriggerLevel{std::numeric_limits<float>::max()}},
    LineCase{"TRIG:LEV 1e-50", scpi::TriggerLevel{0.0f}},
    LineCase{"TRIG:LEV 0.00000000000000000000000000000000000000000000000000001", scpi::TriggerLevel{0.0f}},
    LineCase{"TRIG:LEV 1e-40", scpi::TriggerLevel{1e-40f}},
    LineCase{"TRIG:LEV inf", scpi::TriggerLevel{inf}},
    LineCase{"TRIG:LEV +Infinity", scpi::TriggerLevel{inf}},
    LineCase{"TRIG:LEV -INF", scpi::TriggerLevel{-inf}},
    LineCase{"TRIG:LEV infinit", std::nullopt},
    LineCase{"TRIG:LEV nan(1)", std::nullopt},
    LineCase{"TRIG:LEV 0x1p3", std::nullopt},
    LineCase{"TRIG:LEV 1e", std::nullopt},
    LineCase{"TRIG:LEV 1e+", std::nullopt},
    LineCase{"TRIG:LEV .", std::nullopt},
    LineCase{"TRIG:LEV .e1", std::nullopt},
    LineCase{"TRIG:LEV ++1", std::nullopt},
    LineCase{"TRIG:LEV 1,5", std::nullopt},
    LineCase{"TRIG:LEV 1_000", std::nullopt},
    LineCase{"TRIG:LEV 0.5V", std::nullopt},
    LineCase{"TRIG:LEV", std::nullopt},
    LineCase{"TRIG:LEVEL 0.5", std::nullopt}));

// The text after the keyword is trimmed, with inner spaces kept. An empty source, NONE or off
// means no source, but a longer word such as "NONEX" is a source name. The edge direction is
// passed on as raw text, in any case. A tab in place of the separating space fails.
INSTANTIATE_TEST_SUITE_P(Texts, ParseScpiLine, testing::Values(
    LineCase{"TRIG:SOU  D3 ", scpi::TriggerSource{"D3"}},
    LineCase{"TRIG:SOU D 3", scpi::TriggerSource{"D 3"}},
    LineCase{"TRIG:SOURCE D0", std::nullopt},
    LineCase{"TRIG:SOU", scpi::TriggerSourceNone{}},
    LineCase{"TRIG:SOU NONE", scpi::TriggerSourceNone{}},
    LineCase{"TRIG:SOU off", scpi::TriggerSourceNone{}},
    LineCase{"TRIG:SOU NONEX", scpi::TriggerSource{"NONEX"}},
    LineCase{"TRIG:EDGE:DIR rising", scpi::TriggerEdge{"rising"}},
    LineCase{"TRIG:EDGE:DIR  FALLING", scpi::TriggerEdge{"FALLING"}},
    LineCase{"TRIG:EDGE:DIR\tANY", std::nullopt}));

// The channel name is the raw text between the first two colons: it may be empty or hold spaces,
// but may not hold another colon. The suffix after it must be exact and in upper case, with only
// trailing space allowed. COUP takes the rest of the line as text, and RANGE, OFFS and THRESH take
// a float.
INSTANTIATE_TEST_SUITE_P(Channels, ParseScpiLine, testing::Values(
    LineCase{":D0:ON", scpi::ChannelOn{"D0"}},
    LineCase{":D0:OFF", scpi::ChannelOff{"D0"}},
    LineCase{"::ON", scpi::ChannelOn{""}},
    LineCase{": D 0 :ON", scpi::ChannelOn{" D 0 "}},
    LineCase{":D0: ON", std::nullopt},
    LineCase{":D0:on", std::nullopt},
    LineCase{":D0:ON ", scpi::ChannelOn{"D0"}},
    LineCase{":D0", std::nullopt},
    LineCase{":X:Y:ON", std::nullopt},
    LineCase{"D0:ON", std::nullopt},
    LineCase{":A0:COUP  DC", scpi::ChannelCoupling{"A0", "DC"}},
    LineCase{":A0:COUP AC GND", scpi::ChannelCoupling{"A0", "AC GND"}},
    LineCase{":A0:COUP", std::nullopt},
    LineCase{":A0:RANGE 1.5", scpi::ChannelRange{"A0", 1.5f}},
    LineCase{":A0:OFFS -0.000000", scpi::ChannelOffset{"A0", -0.0f}},
    LineCase{":A0:THRESH 1.4", scpi::ChannelThreshold{"A0", 1.4f}},
    LineCase{":A0:OFFS x", std::nullopt},
    LineCase{":A0:RANGE", std::nullopt},
    LineCase{":A0:RANGE1.5", std::nullopt},
    LineCase{":A0:OFFSET 1", std::nullopt}));

// NaN never compares equal, so the value is taken from whichever of the `level` or `range` fields
// the parsed command has, then checked with `isnan`. Any case and a leading '-' are accepted.
TEST(ParseScpiLineNan, GivesANanLevel) {
    for (const char* line : {"TRIG:LEV nan", "TRIG:LEV NaN", "TRIG:LEV -nan", ":A0:RANGE NAN"}) {
        const auto command = parse_scpi_line(line);
        ASSERT_TRUE(command.has_value()) << line;
        const float value = std::visit(
            [](const auto& c) -> float {
                if constexpr (requires { c.level; }) {
                    return c.level;
                } else if constexpr (requires { c.range; }) {
                    return c.range;
                } else {
                    return 0.0f;
                }
            },
            *command);
        EXPECT_TRUE(std::isnan(value)) << line;
    }
}

// -0.0f == 0.0f holds, so only `signbit` shows that the minus sign was kept.
TEST(ParseScpiLineFloat, KeepsTheSignOfZero) {
    const auto command = parse_scpi_line(":A0:OFFS -0.000000");
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(std::signbit(std::get<scpi::ChannelOffset>(*command).offset));
}

}  // namespace
