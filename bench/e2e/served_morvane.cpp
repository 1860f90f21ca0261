/*
 * Runs vexlo-emu with the given options and morvane after its "--" on the given port, with
 * morvane's log at info level and without styling. It returns once the listening line appears in
 * the output, or returns null after printing that output.
 */
#include "served_morvane.h"

#include <cstdio>

namespace e2e_bench {

std::unique_ptr<morvane_test::BackgroundProcess> start_served_morvane(std::vector<std::string> emulator_options,
                                                                      std::uint16_t port) {
    std::vector<std::string> args{VEXLO_EMU_BINARY};
    args.insert(args.end(), emulator_options.begin(), emulator_options.end());
    // Everything after "--" is the command vexlo-emu runs under the emulated analyzers.
    args.insert(args.end(), {"--", MORVANE_BINARY, "--port", std::to_string(port)});
    auto server = std::make_unique<morvane_test::BackgroundProcess>(
        args, morvane_test::EnvChanges{{"MORVANE_LOG", "info"}, {"MORVANE_LOG_STYLE", "never"}});
    if (!server->wait_for_output("Data socket listening")) {
        std::fprintf(stderr, "morvane did not start:\n%s", server->output().c_str());
        return nullptr;
    }
    return server;
}

}  // namespace e2e_bench
