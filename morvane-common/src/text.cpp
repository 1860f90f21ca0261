#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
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

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// General category Cf (format characters) of Unicode 15.0, generated from
// ICU's character data. They are invisible, and the bidirectional ones
// reorder what a viewer shows of the rest of the line.
constexpr std::array<CodePointRange, 21> format_characters = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_format_character(char32_t code_point) {
    const auto after = std::upper_bound(format_characters.begin(), format_characters.end(), code_point,
                                        [](char32_t c, const CodePointRange& range) { return c < range.first; });
    return after != format_characters.begin() && code_point <= std::prev(after)->last;
}

// C1 controls, format characters and the line and paragraph separators,
// which a viewer may take as a line break.
bool is_hidden_above_ascii(char32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029 ||
           is_format_character(code_point);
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

// The code point of a well-formed sequence of `length` bytes.
char32_t decode(std::string_view sequence, std::size_t length) {
    static constexpr std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code_point = static_cast<std::uint8_t>(sequence[0]) & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k) {
        code_point = (code_point << 6) | (static_cast<std::uint8_t>(sequence[k]) & 0x3F);
    }
    return code_point;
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
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = sequence_length(text.substr(i));
        // A broken sequence is shown a byte at a time, so that what follows
        // its first byte is read afresh.
        const std::size_t shown = length == 0 ? 1 : length;
        const bool hidden = length == 0 || byte < 0x20 || byte == 0x7F ||
                            (length > 1 && is_hidden_above_ascii(decode(text.substr(i), length)));
        if (hidden) {
            for (std::size_t k = 0; k < shown; ++k) {
                const auto b = static_cast<std::uint8_t>(text[i + k]);
                escaped += "\\x";
                escaped += hex[b >> 4];
                escaped += hex[b & 0x0F];
            }
        } else {
            escaped.append(text.substr(i, shown));
        }
        i += shown;
    }
    return escaped;
}

std::string clip_for_log(std::string_view text, std::size_t max_characters) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size() && characters < max_characters; ++characters) {
        end += std::max<std::size_t>(sequence_length(text.substr(end)), 1);
    }
    if (end == text.size()) {
        return std::string(text);
    }
    return fmt::format("{}...(cut from {} bytes)", text.substr(0, end), text.size());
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
