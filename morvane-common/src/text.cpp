#include "text.h"

#include <array>
#include <cstdint>

namespace morvane_common {

namespace {

// The UTF-8 encodings of the White_Space characters above ASCII.
constexpr std::array<std::string_view, 18> wide_spaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view ideographic_space = "\u3000";

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the whitespace character that text starts (or ends) with, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_space(text.front())) {
        return 1;
    }
    for (const auto space : wide_spaces) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return text.starts_with(ideographic_space) ? ideographic_space.size() : 0;
}

std::size_t trailing_space(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_space(text.back())) {
        return 1;
    }
    for (const auto space : wide_spaces) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return text.ends_with(ideographic_space) ? ideographic_space.size() : 0;
}

bool is_continuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t second_min = 0x80;
        std::uint8_t second_max = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) {
                second_min = 0xA0;  // overlong
            } else if (b0 == 0xED) {
                second_max = 0x9F;  // surrogates
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) {
                second_min = 0x90;  // overlong
            } else if (b0 == 0xF4) {
                second_max = 0x8F;  // above U+10FFFF
            }
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
        if (b1 < second_min || b1 > second_max) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_continuation(static_cast<std::uint8_t>(bytes[i + k]))) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string_view trim_end_whitespace(std::string_view text) {
    while (const auto n = trailing_space(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_whitespace(std::string_view text) {
    while (const auto n = leading_space(text)) {
        text.remove_prefix(n);
    }
    return trim_end_whitespace(text);
}

}  // namespace morvane_common
