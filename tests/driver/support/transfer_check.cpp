/*
 * Turns one emulated device's entries in the emulator's transfer log into checkable forms. Vendor
 * control transfers become text lines, and bulk transfers become size and status pairs. Tests
 * build the expected lines with out_word, in_word and in_any, compare them with lines_match, and
 * print both sequences with describe when they differ.
 */
#include "transfer_check.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace driver_test {
namespace {

// Two lowercase hex digits per byte, with no separators; buf holds the two digits plus the
// terminator. An empty vector gives an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        text += buf;
    }
    return text;
}

// Low byte first: 0x01020304 gives bytes 04 03 02 01, so hex gives "04030201".
std::vector<std::uint8_t> le_word(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

std::string line(bool in, unsigned request, unsigned address, const std::string& data) {
    return std::string(in ? "in " : "out ") + std::to_string(request) + " @" + std::to_string(address) + " " + data;
}

}  // namespace

std::vector<std::string> control_lines(const std::vector<vexlo_emu::LogEntry>& log, std::size_t device) {
    std::vector<std::string> lines;
    for (const auto& entry : log) {
        if (entry.device == device && entry.kind == vexlo_emu::LogEntry::Kind::Control &&
            (entry.request_type & 0x60) == 0x40) {
            lines.push_back(line(entry.in, entry.request, entry.value, hex(entry.data)));
        }
    }
    return lines;
}

std::string out_word(unsigned request, unsigned address, std::uint32_t word) {
    return line(false, request, address, hex(le_word(word)));
}

std::string in_word(unsigned address, std::uint32_t word) {
    // Reads are always logged with request 0 here, so only the address and the data are compared.
    return line(true, 0, address, hex(le_word(word)));
}

std::string in_any(unsigned address) {
    // The trailing "*" makes lines_match accept any data after "in 0 @address ".
    return line(true, 0, address, "*");
}

bool lines_match(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    if (actual.size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const std::string& want = expected[i];
        // Only a final "*" is a wildcard, and an expected line of just "*" matches any line.
        if (!want.empty() && want.back() == '*') {
            if (!actual[i].starts_with(want.substr(0, want.size() - 1))) {
                return false;
            }
        } else if (actual[i] != want) {
            return false;
        }
    }
    return true;
}

std::string describe(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::ostringstream out;
    const std::size_t n = std::max(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string a = i < actual.size() ? actual[i] : "-";
        const std::string e = i < expected.size() ? expected[i] : "-";
        // Uses lines_match on single lines so that the wildcard rule is the same. A side that runs
        // short is padded with "-", which is marked as a mismatch unless the expected line is "*".
        out << (lines_match({a}, {e}) ? "   " : " ! ") << i << ": " << a << "    expected " << e << "\n";
    }
    return out.str();
}

std::vector<BulkCompletion> bulk_completions(const std::vector<vexlo_emu::LogEntry>& log, std::size_t device) {
    std::vector<BulkCompletion> completions;
    for (const auto& entry : log) {
        if (entry.device == device && entry.kind == vexlo_emu::LogEntry::Kind::Bulk) {
            completions.push_back({entry.size, entry.status});
        }
    }
    return completions;
}

}  // namespace driver_test
