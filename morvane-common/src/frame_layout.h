#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_common {

// What one byte of a sample frame carries: eight digital lines, or one
// unsigned 8-bit analog channel. The letters are the ones the client sees.
enum class ByteKind : char {
    Digital = 'D',
    Analog = 'A',
};

// A channel name of the client, resolved against the frame.
struct FrameChannel {
    ByteKind kind = ByteKind::Digital;
    // Digital: the hardware logic line (bit n mod 8 of byte n div 8).
    // Analog: the byte of the frame that holds the channel.
    std::uint64_t index = 0;

    bool operator==(const FrameChannel&) const = default;
};

// How the bytes of a frame are presented. Channels are named by type and
// counted from 0 across the bytes of that type in frame order: in a frame
// "AD" the analog channel A0 is byte 0 and the digital lines D0 to D7 are
// bits 0 to 7 of byte 1 (hardware lines 8 to 15).
class FrameLayout {
public:
    FrameLayout() = default;
    // One kind per byte of a frame, over `logic_lines` hardware lines; the
    // lines of the last byte may be fewer than eight.
    FrameLayout(std::vector<ByteKind> bytes, std::uint16_t logic_lines);
    // Every byte of a frame of `logic_lines` lines of one kind.
    static FrameLayout uniform(ByteKind kind, std::uint16_t logic_lines);

    const std::vector<ByteKind>& bytes() const { return bytes_; }
    std::uint16_t digital_line_count() const;
    std::uint16_t analog_channel_count() const;

    // "<offset>:<A|D>:<name>" for every byte, ascending, joined by ",": a
    // digital byte is named after its lines ("D0-D7"), an analog one after
    // its channel ("A0").
    std::string describe() const;

    // The channel a name such as "D3" or "a1" stands for; none when it does
    // not parse or the frame has no such line or channel.
    std::optional<FrameChannel> resolve(std::string_view name) const;

private:
    // Hardware lines held by byte `offset`.
    unsigned lines_in_byte(std::size_t offset) const;

    std::vector<ByteKind> bytes_;
    std::uint16_t logic_lines_ = 0;
};

}  // namespace morvane_common
