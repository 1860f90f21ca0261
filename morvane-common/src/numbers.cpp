#include "numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane_common {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

struct DecimalParts {
    std::string_view mantissa;  // digits with at most one point
    std::string_view exponent;  // the digits after "e", with their sign
};

// Splits an unsigned decimal number into mantissa and exponent, checking the
// grammar: at least one mantissa digit, and digits after any "e".
std::optional<DecimalParts> split_decimal(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    DecimalParts parts{text.substr(0, i), {}};
    if (i == text.size()) {
        return parts;
    }
    if (text[i] != 'e' && text[i] != 'E') {
        return std::nullopt;
    }
    ++i;
    const std::size_t exponent_begin = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::size_t exponent_digits = i;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
    }
    if (i == exponent_digits || i != text.size()) {
        return std::nullopt;
    }
    parts.exponent = text.substr(exponent_begin);
    return parts;
}

// Whether a number that from_chars found out of the float range is too large
// (rather than too small): its magnitude is at least 1.
bool magnitude_at_least_one(const DecimalParts& parts) {
    const auto point = parts.mantissa.find('.');
    const std::string_view integer = parts.mantissa.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : parts.mantissa.substr(point + 1);
    std::int64_t exponent = 0;
    if (!parts.exponent.empty()) {
        std::string_view digits = parts.exponent;
        const bool negative = digits.front() == '-';
        if (digits.front() == '+' || digits.front() == '-') {
            digits.remove_prefix(1);
        }
        // Exponents beyond this saturate; the answer no longer depends on them.
        constexpr std::int64_t limit = std::int64_t{1} << 40;
        const auto value = detail::digits_to<std::int64_t>(digits);
        const std::int64_t magnitude = value ? std::min(*value, limit) : limit;
        exponent = negative ? -magnitude : magnitude;
    }
    // Decimal exponent of the first non-zero digit.
    const auto first_integer = integer.find_first_not_of('0');
    if (first_integer != std::string_view::npos) {
        return static_cast<std::int64_t>(integer.size() - first_integer) - 1 + exponent >= 0;
    }
    const auto first_fraction = fraction.find_first_not_of('0');
    if (first_fraction == std::string_view::npos) {
        return false;
    }
    return -static_cast<std::int64_t>(first_fraction) - 1 + exponent >= 0;
}

}  // namespace

std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (!detail::starts_with_digit(digits)) {
        return std::nullopt;
    }
    // from_chars takes a "-" but not a "+".
    return detail::digits_to<std::int64_t>(text.front() == '+' ? digits : text);
}

std::optional<float> parse_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return sign * std::numeric_limits<float>::infinity();
    }
    if (equals_ignoring_case(text, "nan")) {
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
    }
    const auto parts = split_decimal(text);
    if (!parts) {
        return std::nullopt;
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when it overflows or rounds to 0.
        value = magnitude_at_least_one(*parts) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace morvane_common
