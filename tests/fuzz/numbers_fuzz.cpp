// The control language's number grammar: every accepted text reads back from
// its own printing, and decimal floats agree with the C library's reading.
#include "numbers.h"

#include <fmt/format.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool only(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace morvane_common;

    if (const auto value = parse_unsigned<std::uint64_t>(text)) {
        if (!only(text, "+0123456789") || parse_unsigned<std::uint64_t>(std::to_string(*value)) != value) {
            std::abort();
        }
    }
    if (const auto value = parse_unsigned<std::uint16_t>(text)) {
        if (parse_unsigned<std::uint64_t>(text) != *value) {
            std::abort();
        }
    }
    if (const auto value = parse_signed(text)) {
        if (!only(text, "+-0123456789") || parse_signed(std::to_string(*value)) != value) {
            std::abort();
        }
    }
    if (const auto value = parse_float(text)) {
        if (std::isfinite(*value)) {
            if (parse_float(fmt::format("{}", *value)) != value) {
                std::abort();
            }
            // Plain decimal notation reads as the C library reads it.
            if (only(text, "+-.0123456789eE")) {
                char* end = nullptr;
                const float reference = std::strtof(text.c_str(), &end);
                if (end != text.c_str() + text.size() || reference != *value) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
