#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

// Locale-independent number conversions for the control protocol. Each takes
// the whole text: anything left over, or a value out of the type's range,
// gives none.
namespace morvane_common {

namespace detail {

inline bool starts_with_digit(std::string_view text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

// from_chars on digits that must make up the whole text.
template <class T>
std::optional<T> digits_to(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace detail

// An optional "+", then one or more decimal digits.
template <class T>
    requires std::is_unsigned_v<T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (!detail::starts_with_digit(text)) {
        return std::nullopt;
    }
    return detail::digits_to<T>(text);
}

// An optional "+" or "-", then one or more decimal digits.
std::optional<std::int64_t> parse_signed(std::string_view text);

// Decimal notation with optional sign, point and exponent, or inf, infinity or
// nan in any letter case; rounded to the nearest float, beyond the float range
// an infinity of the number's sign.
std::optional<float> parse_float(std::string_view text);

}  // namespace morvane_common
