/*
 * Turns one control line into a ScpiCommand by trying three forms in turn: exact keyword lines, a
 * keyword with one space and an argument, and ":channel:sub-command" lines. Matching is
 * case-sensitive except for the NONE and OFF trigger sources. A keyword whose argument does not
 * parse gives no command, since no argument keyword starts with the colon the channel form needs.
 */
#include "scpi.h"

#include "numbers.h"
#include "text.h"

#include <algorithm>


namespace morvane_common {

namespace {

// Compared after trimming, so "TRIG:SOU " with trailing spaces lands here as well.
std::optional<ScpiCommand> parse_whole_line(std::string_view line) {
    if (line == "*IDN?") {
        return scpi::Idn{};
    }
    if (line == "CHANS?") {
        return scpi::Chans{};
    }
    if (line == "LAYOUT?") {
        return scpi::Layout{};
    }
    if (line == "RATES?") {
        return scpi::Rates{};
    }
    if (line == "DEPTHS?") {
        return scpi::Depths{};
    }
    if (line == "ARMED?") {
        return scpi::Armed{};
    }
    if (line == "START") {
        return scpi::Start{};
    }
    if (line == "SINGLE") {
        return scpi::Single{};
    }
    if (line == "STOP") {
        return scpi::Stop{};
    }
    if (line == "FORCE") {
        return scpi::Force{};
    }
    if (line == "TRIG:SOU") {
        return scpi::TriggerSourceNone{};
    }
    return std::nullopt;
}

// The argument after "keyword" and one space, trimmed; none if line does not
// start that way.
std::optional<std::string_view> argument_of(std::string_view line, std::string_view keyword) {
    // "DEPTH" alone fails on length and "DEPTHS?" fails on the space check; with "DEPTH  5" the
    // extra space is trimmed off, leaving "5".
    if (line.size() <= keyword.size() || !line.starts_with(keyword) || line[keyword.size()] != ' ') {
        return std::nullopt;
    }
    return trim_whitespace(line.substr(keyword.size() + 1));
}

// Folds only ASCII lowercase letters in text, so upper must already be all capitals.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() && std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

template <class Command, class Value>
std::optional<ScpiCommand> make_if(const std::optional<Value>& value) {
    if (!value) {
        return std::nullopt;
    }
    return Command{*value};
}

std::optional<ScpiCommand> parse_with_argument(std::string_view line) {
    // Numbers must parse whole: "RATE 1e6" gives no command, and "ADC:MODE 256" is outside
    // std::uint8_t's range and gives none.
    if (const auto arg = argument_of(line, "DEPTH")) {
        return make_if<scpi::SetDepth>(parse_unsigned<std::uint64_t>(*arg));
    }
    if (const auto arg = argument_of(line, "RATE")) {
        return make_if<scpi::SetRate>(parse_unsigned<std::uint64_t>(*arg));
    }
    if (const auto arg = argument_of(line, "ADC:MODE")) {
        return make_if<scpi::AdcMode>(parse_unsigned<std::uint8_t>(*arg));
    }
    if (const auto arg = argument_of(line, "TRIG:DELAY")) {
        return make_if<scpi::TriggerDelay>(parse_signed(*arg));
    }
    // Any source other than NONE or OFF, in any letter case, is passed on verbatim.
    if (const auto arg = argument_of(line, "TRIG:SOU")) {
        if (equals_ignoring_case(*arg, "NONE") || equals_ignoring_case(*arg, "OFF")) {
            return scpi::TriggerSourceNone{};
        }
        return scpi::TriggerSource{std::string(*arg)};
    }
    if (const auto arg = argument_of(line, "TRIG:LEV")) {
        return make_if<scpi::TriggerLevel>(parse_float(*arg));
    }
    // The direction is passed on without any check.
    if (const auto arg = argument_of(line, "TRIG:EDGE:DIR")) {
        return scpi::TriggerEdge{std::string(*arg)};
    }
    return std::nullopt;
}

template <class Command>
std::optional<ScpiCommand> channel_float(std::string_view channel, std::string_view arg) {
    const auto value = parse_float(arg);
    if (!value) {
        return std::nullopt;
    }
    return Command{std::string(channel), *value};
}

// ":" channel ":" sub-command; neither part is trimmed.
std::optional<ScpiCommand> parse_channel_command(std::string_view line) {
    // ":CH1:RANGE 2.5" gives channel "CH1" and sub "RANGE 2.5", and so ChannelRange{"CH1", 2.5}.
    // The first colon ends the channel name, so it cannot hold a colon, and "::ON" passes on an
    // empty channel name.
    if (!line.starts_with(':')) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view channel = rest.substr(0, colon);
    const std::string_view sub = rest.substr(colon + 1);
    if (sub == "ON") {
        return scpi::ChannelOn{std::string(channel)};
    }
    if (sub == "OFF") {
        return scpi::ChannelOff{std::string(channel)};
    }
    // Each sub-command keyword must be followed by exactly one space; the offsets 5, 6 and 7 skip
    // that keyword and its space.
    if (sub.starts_with("COUP ")) {
        return scpi::ChannelCoupling{std::string(channel), std::string(trim_whitespace(sub.substr(5)))};
    }
    if (sub.starts_with("RANGE ")) {
        return channel_float<scpi::ChannelRange>(channel, trim_whitespace(sub.substr(6)));
    }
    if (sub.starts_with("OFFS ")) {
        return channel_float<scpi::ChannelOffset>(channel, trim_whitespace(sub.substr(5)));
    }
    if (sub.starts_with("THRESH ")) {
        return channel_float<scpi::ChannelThreshold>(channel, trim_whitespace(sub.substr(7)));
    }
    return std::nullopt;
}

}  // namespace

std::optional<ScpiCommand> parse_scpi_line(std::string_view line) {
    // Surrounding whitespace is ignored, and an empty or blank line gives no command.
    line = trim_whitespace(line);
    if (line.empty()) {
        return std::nullopt;
    }
    if (auto command = parse_whole_line(line)) {
        return command;
    }
    if (auto command = parse_with_argument(line)) {
        return command;
    }
    return parse_channel_command(line);
}

}  // namespace morvane_common
