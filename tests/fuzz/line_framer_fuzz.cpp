// The command connection's line framing over an arbitrary byte stream cut
// into arbitrary reads, against a plain reading of the whole stream: the same
// lines come out, and no more than one line is ever held.
#include "line_framer.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using morvane_common::LineFramer;

// Small, so that the fuzzer reaches it.
constexpr std::size_t max_line = 64;

struct Outcome {
    std::string text;
    std::optional<LineFramer::Problem> problem;
    bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> expected_lines(std::string_view stream) {
    std::vector<Outcome> lines;
    while (!stream.empty()) {
        const auto newline = stream.find('\n');
        const auto line = stream.substr(0, newline);
        stream.remove_prefix(newline == std::string_view::npos ? stream.size() : newline + 1);
        if (line.size() > max_line) {
            lines.push_back({"", LineFramer::Problem::TooLong});
            break;  // the session ends there
        }
        std::string with_feed(line);
        if (newline != std::string_view::npos) {
            with_feed += '\n';
        }
        if (!morvane_common::is_valid_utf8(with_feed)) {
            lines.push_back({"", LineFramer::Problem::InvalidUtf8});
        } else {
            lines.push_back({std::string(morvane_common::trim_end_whitespace(with_feed)), std::nullopt});
        }
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of each read, as a socket might cut them.
    const std::size_t read_size = data[0] % 16 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    LineFramer framer(max_line);
    std::vector<Outcome> lines;
    std::string_view pending;
    std::size_t offset = 0;
    for (;;) {
        while (!framer.complete() && !framer.too_long()) {
            if (pending.empty()) {
                if (offset == stream.size()) {
                    break;
                }
                pending = stream.substr(offset, read_size);
                offset += pending.size();
            }
            pending.remove_prefix(framer.append(pending));
            if (framer.held() > max_line + read_size) {
                std::abort();
            }
        }
        if (framer.empty()) {
            break;
        }
        auto line = framer.take();
        lines.push_back({line.text, line.problem});
        if (line.problem == LineFramer::Problem::TooLong) {
            break;
        }
    }
    if (lines != expected_lines(stream)) {
        std::abort();
    }
    return 0;
}
