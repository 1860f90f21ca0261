#pragma once

#include "frame_layout.h"
#include "result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // List the attached analyzers and end, instead of serving one.
    bool scan = false;
};

// The command line ended the run before it started: help was printed, or a
// usage error was reported; `status` is the process's exit status.
struct ExitRequest {
    int status;
};

// Parses the command line. Help and the version go to standard output
// (status 0), usage errors to standard error (status 2).
morvane_common::Result<Args, ExitRequest> parse_args(int argc, const char* const* argv);

// What the bytes of a frame carry: all digital lines, all 8-bit analog
// channels, or, mixed, one kind per byte as given.
struct AdcMode {
    enum class Kind { Digital, Analog, Mixed };
    Kind kind = Kind::Digital;
    // Mixed only: one kind per byte of a frame.
    std::vector<morvane_common::ByteKind> bytes;

    // "digital", "analog", or the letters of a mixed mode, as the start-up
    // banner names the mode.
    std::string name() const;
};

// The mode for an --adc-mode text, matched exactly: "digital" and "la",
// "analog" and "8bit", or one letter per byte of a frame, "D" for eight
// digital lines and "A" for an 8-bit channel (such as "DA"); anything else
// gives none.
std::optional<AdcMode> parse_adc_mode(std::string_view text);

// What --version prints: this program's version and libsigrok's.
std::string version_text();

}  // namespace morvane
