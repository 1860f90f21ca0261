// Control lines through the parser and the command handler, against a
// scripted device: nothing the client sends may crash the server, and only a
// line the parser accepts may be answered.
#include "log.h"
#include "scpi.h"
#include "scpi_handler.h"
#include "scripted_device.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("MORVANE_LOG", "off", 1);
    morvane_common::log::init_from_env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    morvane_test::ScriptedDevice device;
    device.reset_for_new_client();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto newline = input.find('\n');
        const auto line = input.substr(0, newline);
        input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);

        const bool parsed = morvane_common::parse_scpi_line(line).has_value();
        const auto reply = morvane_common::answer_scpi_line(line, device);
        if (reply && !parsed) {
            std::abort();
        }
    }
    return 0;
}
