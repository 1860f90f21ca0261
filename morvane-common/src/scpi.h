/*
 * Declares one small struct per control line form, each with defaulted equality so parsed commands
 * compare as values, and ScpiCommand, the variant of all of them that parse_scpi_line returns. The
 * structs without fields stand for lines that take no argument.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvane_common {

// The commands of the control language, one struct per line form.
namespace scpi {

struct Idn {
    bool operator==(const Idn&) const = default;
};
struct Chans {
    bool operator==(const Chans&) const = default;
};
struct Layout {
    bool operator==(const Layout&) const = default;
};
struct Rates {
    bool operator==(const Rates&) const = default;
};
struct Depths {
    bool operator==(const Depths&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Single {
    bool operator==(const Single&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct Force {
    bool operator==(const Force&) const = default;
};
struct Armed {
    bool operator==(const Armed&) const = default;
};
struct SetDepth {
    // From "DEPTH n", an unsigned decimal with an optional "+".
    std::uint64_t depth;
    bool operator==(const SetDepth&) const = default;
};
struct SetRate {
    // From "RATE n", parsed the same way as the depth.
    std::uint64_t rate;
    bool operator==(const SetRate&) const = default;
};
struct ChannelOn {
    // The text between the line's first two colons, untrimmed.
    std::string channel;
    bool operator==(const ChannelOn&) const = default;
};
struct ChannelOff {
    std::string channel;
    bool operator==(const ChannelOff&) const = default;
};
struct ChannelCoupling {
    std::string channel;
    // Trimmed text after "COUP "; it is not checked against any list.
    std::string coupling;
    bool operator==(const ChannelCoupling&) const = default;
};
struct ChannelRange {
    std::string channel;
    // Any text parse_float accepts, including inf and nan.
    float range;
    bool operator==(const ChannelRange&) const = default;
};
struct ChannelOffset {
    std::string channel;
    float offset;
    bool operator==(const ChannelOffset&) const = default;
};
struct ChannelThreshold {
    std::string channel;
    float threshold;
    bool operator==(const ChannelThreshold&) const = default;
};
struct TriggerDelay {
    // Taken as the signed integer from "TRIG:DELAY", without scaling.
    std::int64_t delay_fs;
    bool operator==(const TriggerDelay&) const = default;
};
struct TriggerSource {
    // Never "NONE" or "OFF" in any case, as those give TriggerSourceNone.
    std::string source;
    bool operator==(const TriggerSource&) const = default;
};
// "TRIG:SOU" with no source, "NONE" or "OFF": untriggered captures.
struct TriggerSourceNone {
    bool operator==(const TriggerSourceNone&) const = default;
};
struct TriggerLevel {
    // With a nan level, the defaulted equality makes the command unequal even to itself, because
    // nan never compares equal.
    float level;
    bool operator==(const TriggerLevel&) const = default;
};
struct TriggerEdge {
    // Verbatim text after "TRIG:EDGE:DIR ".
    std::string direction;
    bool operator==(const TriggerEdge&) const = default;
};
struct AdcMode {
    // Only 0 to 255 parse; larger values give no command.
    std::uint8_t mode;
    bool operator==(const AdcMode&) const = default;
};

}  // namespace scpi

using ScpiCommand = std::variant<scpi::Idn, scpi::Chans, scpi::Layout, scpi::Rates, scpi::Depths, scpi::Start, scpi::Single,
                                 scpi::Stop, scpi::Force, scpi::Armed, scpi::SetDepth, scpi::SetRate, scpi::ChannelOn,
                                 scpi::ChannelOff, scpi::ChannelCoupling, scpi::ChannelRange, scpi::ChannelOffset,
                                 scpi::ChannelThreshold, scpi::TriggerDelay, scpi::TriggerSource, scpi::TriggerSourceNone,
                                 scpi::TriggerLevel,
                                 scpi::TriggerEdge, scpi::AdcMode>;

// One control line, without its terminator, to the command it spells exactly;
// none for anything else. Pure: no state, no log.
std::optional<ScpiCommand> parse_scpi_line(std::string_view line);

}  // namespace morvane_common
