/*
 * Maps client channel names onto the bytes of a sample frame, where each byte carries either eight
 * digital lines or one analog channel. Digital lines are numbered over digital bytes only and
 * analog channels over analog bytes only. describe and resolve both walk the bytes in frame order
 * with this counting, and lines_in_byte trims the last byte to logic_lines_.
 */
#include "frame_layout.h"

#include "types.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morvane_common {

FrameLayout::FrameLayout(std::vector<ByteKind> bytes, std::uint16_t logic_lines)
    : bytes_(std::move(bytes)), logic_lines_(logic_lines) {}

FrameLayout FrameLayout::uniform(ByteKind kind, std::uint16_t logic_lines) {
    // Rounds up, so 12 lines give (12+7)/8 = 2 bytes and the second byte holds only four lines.
    return FrameLayout(std::vector<ByteKind>((logic_lines + 7u) / 8u, kind), logic_lines);
}

unsigned FrameLayout::lines_in_byte(std::size_t offset) const {
    const std::size_t first = offset * 8;
    return first >= logic_lines_ ? 0u : static_cast<unsigned>(std::min<std::size_t>(8, logic_lines_ - first));
}

std::uint16_t FrameLayout::digital_line_count() const {
    unsigned lines = 0;
    for (std::size_t offset = 0; offset < bytes_.size(); ++offset) {
        if (bytes_[offset] == ByteKind::Digital) {
            lines += lines_in_byte(offset);
        }
    }
    return static_cast<std::uint16_t>(lines);
}

std::uint16_t FrameLayout::analog_channel_count() const {
    // Each analog byte is exactly one channel, so counting the bytes counts the channels.
    return static_cast<std::uint16_t>(std::ranges::count(bytes_, ByteKind::Analog));
}

std::string FrameLayout::describe() const {
    std::string text;
    unsigned digital = 0;
    unsigned analog = 0;
    for (std::size_t offset = 0; offset < bytes_.size(); ++offset) {
        if (!text.empty()) {
            text += ',';
        }
        if (bytes_[offset] == ByteKind::Analog) {
            text += fmt::format("{}:A:A{}", offset, analog++);
        } else {
            // A digital byte with no lines is named as if it held one, so digital + lines - 1
            // cannot wrap below digital.
            const unsigned lines = std::max(lines_in_byte(offset), 1u);
            text += fmt::format("{}:D:D{}-D{}", offset, digital, digital + lines - 1);
            digital += lines;
        }
    }
    return text;
}

std::optional<FrameChannel> FrameLayout::resolve(std::string_view name) const {
    const auto parsed = parse_channel_hwname(name);
    if (!parsed) {
        return std::nullopt;
    }
    const auto [letter, index] = *parsed;
    if (letter == U'A' || letter == U'a') {
        std::uint64_t seen = 0;
        for (std::size_t offset = 0; offset < bytes_.size(); ++offset) {
            // The post-increment compares the count of analog bytes seen before this one, so index
            // 0 matches the first analog byte.
            if (bytes_[offset] == ByteKind::Analog && seen++ == index) {
                return FrameChannel{ByteKind::Analog, offset};
            }
        }
        return std::nullopt;
    }
    if (letter == U'D' || letter == U'd') {
        std::uint64_t first = 0;
        for (std::size_t offset = 0; offset < bytes_.size(); ++offset) {
            if (bytes_[offset] != ByteKind::Digital) {
                continue;
            }
            const unsigned lines = lines_in_byte(offset);
            if (index < first + lines) {
                return FrameChannel{ByteKind::Digital, offset * 8 + (index - first)};
            }
            first += lines;
        }
    }
    // An index past the last digital line, or any other letter, ends here.
    return std::nullopt;
}

}  // namespace morvane_common
