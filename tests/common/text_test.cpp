/*
 * Checks the two log-text helpers, escape_for_log and clip_for_log, against tables of inputs and
 * expected outputs. The utf8 helper builds the input bytes for a code point. hex_bytes spells out
 * the \xNN form that escape_for_log is expected to give. Each escaping case wraps its character in
 * plain neighbours, so an escape that spills past its own bytes would show.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using morvane_common::clip_for_log;
using morvane_common::escape_for_log;

// Encodes by range: one byte below 0x80, two below 0x800, three below 0x10000, and four otherwise.
// For example, U+2028 gives 0xE0|2 = E2, 0x80|((0x2028>>6)&0x3F) = 80 and 0x80|0x28 = A8.
// Surrogates and out-of-range values are not rejected.
std::string utf8(char32_t c) {
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    if (c < 0x800)
        return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The cast to unsigned char keeps bytes at or above 0x80 from indexing the table with a negative
// value. For example, byte 0xC2 becomes \xc2, in lowercase to match escape_for_log.
std::string hex_bytes(const std::string& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        shown += {'\\', 'x', hex[b >> 4], hex[b & 0x0F]};
    }
    return shown;
}

TEST(EscapeForLog, ShowsControlCharactersAndBrokenUtf8AsHexBytes) {
    // Valid printable UTF-8 passes through unchanged. Control bytes, C1 controls encoded as two
    // bytes, overlong forms, encoded surrogates and a sequence cut short become hex, one escape
    // for each byte. U+00A0 stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"TRIG:SOU D0", "TRIG:SOU D0"},
        {std::string("D0\0X", 4), "D0\\x00X"},
        {"line\nforged [ERROR]", "line\\x0aforged [ERROR]"},
        {"\r\t\x1b[31m\x7f", "\\x0d\\x09\\x1b[31m\\x7f"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
        {"\xC2\x85 \xC2\x9F \xC2\xA0", "\\xc2\\x85 \\xc2\\x9f \xC2\xA0"},
        {"\xFF\xC0\xAF", "\\xff\\xc0\\xaf"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escape_for_log(text), escaped);
    }
}

// Format characters are invisible, and the bidirectional ones reorder what a
// viewer shows; the separators may show as a line break. The edges of the
// ranges, each next to a character that is shown as it is.
TEST(EscapeForLog, ShowsFormatCharactersAndSeparatorsAsHexBytes) {
    struct Case {
        char32_t code_point;
        bool escaped;
    };
    const Case cases[] = {
        {0x00AC, false},  {0x00AD, true},   {0x00AE, false},  {0x05FF, false},  {0x0600, true},
        {0x0605, true},   {0x0606, false},  {0x061C, true},   {0x06DD, true},   {0x070F, true},
        {0x0890, true},   {0x0891, true},   {0x08E2, true},   {0x180E, true},   {0x200A, false},
        {0x200B, true},   {0x200F, true},   {0x2010, false},  {0x2027, false},  {0x2028, true},
        {0x2029, true},   {0x202A, true},   {0x202E, true},   {0x202F, false},  {0x205F, false},
        {0x2060, true},   {0x2064, true},   {0x2065, false},  {0x2066, true},   {0x2069, true},
        {0x206F, true},   {0x2070, false},  {0xFEFE, false},  {0xFEFF, true},   {0xFFF9, true},
        {0xFFFB, true},   {0xFFFC, false},  {0x110BD, true},  {0x110CD, true},  {0x1342F, false},
        {0x13430, true},  {0x1343F, true},  {0x13440, false}, {0x1BCA0, true},  {0x1BCA3, true},
        {0x1D173, true},  {0x1D17A, true},  {0x1D17B, false}, {0xE0001, true},  {0xE0020, true},
        {0xE007F, true},  {0xE0080, false},
    };
    for (const auto& c : cases) {
        const std::string character = utf8(c.code_point);
        // On failure the code point is printed in hex as U+XXXX, so the failing range edge can be
        // read straight from the message.
        EXPECT_EQ(escape_for_log("a" + character + "b"), "a" + (c.escaped ? hex_bytes(character) : character) + "b")
            << std::hex << "U+" << static_cast<unsigned>(c.code_point);
    }
}

// At most 64 characters are kept, followed by the original length in bytes. For example, 63 x plus
// a two-byte accent plus y is 66 bytes and 65 characters, so the first 64 characters, accent
// included, are kept and the y is cut.
TEST(ClipForLog, CutsLongTextAtACharacterAndSaysHowLongItWas) {
    const std::string accent = "\xC3\xA9";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(65, 'x'), std::string(64, 'x') + "...(cut from 65 bytes)"},
        {std::string(1 << 20, 'x'), std::string(64, 'x') + "...(cut from 1048576 bytes)"},
        // Characters, not bytes, and never half of one.
        {std::string(63, 'x') + accent + "y", std::string(63, 'x') + accent + "...(cut from 66 bytes)"},
        // A byte of broken UTF-8 counts as one.
        {std::string(70, '\xFF'), std::string(64, '\xFF') + "...(cut from 70 bytes)"},
    };
    for (const auto& [text, clipped] : cases) {
        EXPECT_EQ(clip_for_log(text), clipped);
    }
}

}  // namespace
