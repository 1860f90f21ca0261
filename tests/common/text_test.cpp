#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using morvane_common::escape_for_log;

TEST(EscapeForLog, ShowsControlCharactersAndBrokenUtf8AsHexBytes) {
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

}  // namespace
