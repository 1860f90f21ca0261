#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_common {

// Cuts command lines out of the bytes of the command connection, holding at
// most one line of max_line_bytes (plus what one append brings), whatever the
// client sends.
class LineFramer {
public:
    static constexpr std::size_t default_max_line_bytes = std::size_t{1} << 20;

    explicit LineFramer(std::size_t max_line_bytes = default_max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    enum class Problem {
        InvalidUtf8,
        TooLong,
    };

    // Moves bytes from the front of `input` into the current line, up to and
    // including the first line feed. Returns how many it took.
    std::size_t append(std::string_view input);
    // The current line has ended with its line feed.
    bool complete() const { return complete_; }
    // The current line, without its line feed, is longer than max_line_bytes.
    bool too_long() const { return line_.size() - (complete_ ? 1 : 0) > max_line_bytes_; }
    bool empty() const { return line_.empty(); }
    // Bytes held for the current line.
    std::size_t held() const { return line_.size(); }

    // The current line (complete, or the last one at end of stream) without
    // its trailing white space, or the problem that rejects it; the framer
    // then starts a new line.
    struct Line {
        std::string text;
        std::optional<Problem> problem;
    };
    Line take();

private:
    std::size_t max_line_bytes_;
    std::string line_;
    bool complete_ = false;
};

}  // namespace morvane_common
