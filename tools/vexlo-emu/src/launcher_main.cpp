/*
 * Parses the arguments, re-executes under umockdev-wrapper when the preload is not yet active,
 * then runs the command and exits with its status, or 1 when the launcher fails.
 */
#include <iostream>
#include <string>

#include "launcher.h"

int main(int argc, char** argv) {
    auto parsed = vexlo_emu::parse_launcher_args(argc, argv);
    if (!parsed.options) {
        return parsed.exit_status;
    }
    if (!vexlo_emu::preload_active()) {
        const std::string failure = vexlo_emu::reexec_under_preload(argv);
        std::cerr << "vexlo-emu: " << failure << "\n";
        return 1;
    }
    auto status = vexlo_emu::run_command(*parsed.options);
    if (!status) {
        std::cerr << "vexlo-emu: " << status.error().message << "\n";
        return 1;
    }
    return status.value();
}
