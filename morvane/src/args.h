#pragma once

#include "result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// The parsed command line.
struct Args {
    std::string driver = "tandrel-vexlo-analyzer";
    std::uint16_t port = 10101;
    // The IPv4 address both listeners are bound to.
    std::string listen = "0.0.0.0";
    std::optional<std::string> pattern_mode;
    std::string adc_mode = "digital";
    // The analyzer to open, by serial number; none opens the first found.
    std::optional<std::string> serial;
};

// The command line ended the run before it started: help was printed, or a
// usage error was reported; `status` is the process's exit status.
struct ExitRequest {
    int status;
};

// Parses the command line. Help and the version go to standard output
// (status 0), usage errors to standard error (status 2).
morvane_common::Result<Args, ExitRequest> parse_args(int argc, const char* const* argv);

// The analog-mode flag for an --adc-mode text: "digital" and "la" give false,
// "analog" and "8bit" true, matched exactly; anything else gives none.
std::optional<bool> parse_adc_mode(std::string_view text);

// "digital" or "analog", as the start-up banner names the mode.
std::string_view adc_mode_name(bool analog_mode);

// What --version prints: this program's version and libsigrok's.
std::string version_text();

}  // namespace morvane
