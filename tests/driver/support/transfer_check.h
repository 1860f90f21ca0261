#pragma once

// The emulator's transfer log as short text lines, so that sequences of
// control transfers can be compared with what the wire protocol prescribes.

#include <cstdint>
#include <string>
#include <vector>

#include "vexlo_emu/transfer_log.h"

namespace driver_test {

// "out 1 @12 01000000": direction, bRequest, wValue, data bytes in hex.
std::vector<std::string> control_lines(const std::vector<vexlo_emu::LogEntry>& log, std::size_t device);

// The line of a 4-byte vendor write or read of one little-endian word.
std::string out_word(unsigned request, unsigned address, std::uint32_t word);
std::string in_word(unsigned address, std::uint32_t word);
// A read whose data is not checked.
std::string in_any(unsigned address);

// True when actual matches expected line by line; a line of expected that
// ends in "*" matches any line that starts with the rest.
bool lines_match(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// Both sequences side by side, for a failure message.
std::string describe(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// Bulk completions of a device, in order: completed size and status.
struct BulkCompletion {
    std::uint64_t size;
    int status;
};
std::vector<BulkCompletion> bulk_completions(const std::vector<vexlo_emu::LogEntry>& log, std::size_t device);

}  // namespace driver_test
