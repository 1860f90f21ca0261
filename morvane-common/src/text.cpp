#include "text.h"

#include <array>
#include <cstdint>
#include <string>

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

// Length of the well-formed UTF-8 sequence that bytes starts with, or 0 when
// it does not start with one.
std::size_t sequence_length(std::string_view bytes) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    if (b0 < 0x80) {
        return 1;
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
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    if (b1 < second_min || b1 > second_max) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<std::uint8_t>(bytes[k]))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string escape_for_log(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = sequence_length(text.substr(i));
        // C0 controls, DEL, and the C1 controls U+0080 to U+009F.
        const bool control = byte < 0x20 || byte == 0x7F ||
                             (byte == 0xC2 && length == 2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0);
        if (length == 0 || control) {
            static constexpr char hex[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0F];
            ++i;
        } else {
            escaped.append(text.substr(i, length));
            i += length;
        }
    }
    return escaped;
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
