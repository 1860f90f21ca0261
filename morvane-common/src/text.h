#pragma once

#include <string>
#include <string_view>

// UTF-8 helpers for the command connection's lines.
namespace morvane_common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with control characters (C0, DEL, C1) and bytes that are not
// well-formed UTF-8 shown as \xNN, so that it cannot break or forge a log line.
std::string escape_for_log(std::string_view text);

// Remove characters with the Unicode White_Space property from the end, or
// from both ends, of UTF-8 text.
std::string_view trim_end_whitespace(std::string_view text);
std::string_view trim_whitespace(std::string_view text);

}  // namespace morvane_common
