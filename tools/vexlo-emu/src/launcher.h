#pragma once

// The vexlo-emu launcher: its options, and running a command with the
// emulated analyzers attached until the command exits.

#include <string>
#include <vector>

#include "result.h"
#include "vexlo_emu/emulator.h"

namespace vexlo_emu {

struct LaunchOptions {
    EmulatorConfig config;
    std::vector<std::string> command;
};

// Parses the command line; on --help or a usage error, the exit status to
// leave with (help and errors already printed).
struct ParsedArgs {
    std::optional<LaunchOptions> options;
    int exit_status = 0;
};
ParsedArgs parse_launcher_args(int argc, char** argv);

// Replaces this process with itself under umockdev-wrapper; returns only on failure.
std::string reexec_under_preload(char** argv);

// Runs the command with the analyzers attached and returns the exit status
// to leave with: the command's, or 128 + signal if a signal ended it.
morvane_common::Result<int> run_command(const LaunchOptions& options);

}  // namespace vexlo_emu
