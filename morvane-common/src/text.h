#pragma once

#include <string>
#include <string_view>

// UTF-8 helpers for the command connection's lines.
namespace morvane_common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with control characters (C0, DEL, C1), format characters (such as
// the bidirectional controls), the line and paragraph separators and bytes
// that are not well-formed UTF-8 shown as \xNN, byte by byte, so that it cannot
// break, reorder or forge a log line.
std::string escape_for_log(std::string_view text);

// The text cut to at most `max_characters` characters (a byte that is not
// well-formed UTF-8 counts as one), marked with its length in bytes when cut,
// so that a client's text takes a bounded part of a log line.
std::string clip_for_log(std::string_view text, std::size_t max_characters = 64);

// Remove characters with the Unicode White_Space property from the end, or
// from both ends, of UTF-8 text.
std::string_view trim_end_whitespace(std::string_view text);
std::string_view trim_whitespace(std::string_view text);

}  // namespace morvane_common
