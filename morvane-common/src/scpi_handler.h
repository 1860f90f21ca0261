#pragma once

#include "device.h"
#include "twinlan.h"

#include <optional>
#include <string>
#include <string_view>

namespace morvane_common {

enum class HandlerStatus {
    // A line was read and handled or ignored; call again.
    Continue,
    // The client closed the command connection.
    Closed,
};

// Carries out one control line (without its line feed) on the device; the
// reply to send when it is a query. Empty and unknown lines do nothing.
std::optional<std::string> answer_scpi_line(std::string_view line, BridgeDevice& device);

// Reads one control line, carries it out on the device and answers it if it
// is a query. A read or reply-write failure comes back as the error.
IoResult<HandlerStatus> handle_scpi_commands(TwinLanConnection& connection, BridgeDevice& device);

}  // namespace morvane_common
