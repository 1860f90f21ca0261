/*
 * Gathers bytes up to a line feed, then hands the line out checked for length and UTF-8.
 */
#include "line_framer.h"

#include "text.h"


namespace morvane_common {

std::size_t LineFramer::append(std::string_view input) {
    // A finished line takes nothing more until take() clears it; the caller keeps the rest of its
    // input.
    if (complete_) {
        return 0;
    }
    const auto newline = input.find('\n');
    const std::size_t taken = newline == std::string_view::npos ? input.size() : newline + 1;
    line_.append(input.data(), taken);
    complete_ = newline != std::string_view::npos;
    return taken;
}

LineFramer::Line LineFramer::take() {
    Line line;
    // Length is checked first, so an overlong line is rejected without the UTF-8 check.
    if (too_long()) {
        line.problem = Problem::TooLong;
    } else if (!is_valid_utf8(line_)) {
        line.problem = Problem::InvalidUtf8;
    } else {
        line.text.assign(trim_end_whitespace(line_));
    }
    line_.clear();
    complete_ = false;
    return line;
}

}  // namespace morvane_common
