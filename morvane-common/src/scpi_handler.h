#pragma once

#include "device.h"
#include "twinlan.h"

namespace morvane_common {

enum class HandlerStatus {
    // A line was read and handled or ignored; call again.
    Continue,
    // The client closed the command connection.
    Closed,
};

// Reads one control line, carries it out on the device and answers it if it
// is a query. A read or reply-write failure comes back as the error.
IoResult<HandlerStatus> handle_scpi_commands(TwinLanConnection& connection, BridgeDevice& device);

}  // namespace morvane_common
