// The UTF-8 check against GLib's, trimming, and log escaping: escaped text is
// always one clean line of UTF-8.
#include "text.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace morvane_common;

    const bool valid = is_valid_utf8(text);
    // GLib refuses NUL bytes, which UTF-8 allows.
    if (text.find('\0') == std::string_view::npos &&
        valid != static_cast<bool>(g_utf8_validate_len(text.data(), text.size(), nullptr))) {
        std::abort();
    }

    const auto trimmed = trim_end_whitespace(text);
    const auto both = trim_whitespace(text);
    if (!text.starts_with(trimmed) || trimmed.find(both) == std::string_view::npos) {
        std::abort();
    }
    if (valid && (!is_valid_utf8(trimmed) || !is_valid_utf8(both))) {
        std::abort();
    }

    const auto escaped = escape_for_log(text);
    if (!is_valid_utf8(escaped)) {
        std::abort();
    }
    for (const char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            std::abort();
        }
    }
    return 0;
}
