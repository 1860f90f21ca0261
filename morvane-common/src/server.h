#pragma once

#include "device.h"
#include "twinlan.h"

namespace morvane_common {

// Why the data thread ended.
enum class DataThreadEnd {
    // The client closed the data connection, or a read or write failed.
    ClientGone,
    // The session is ending.
    SessionEnding,
    // The client held a write up, or sent too many unexpected bytes: the
    // whole session has to end.
    EndSession,
};

// Serves the data connection: one answer per readiness byte, until the client
// goes away, a write fails or the session ends. Owns data_stream.
DataThreadEnd run_data_thread(TcpStream data_stream, BridgeDevice& device);

// Runs one client: commands on the calling thread, waveforms on a data thread
// of its own. Returns once both have ended; the caller still owns the
// connection and closes it afterwards.
void handle_client(TwinLanConnection& connection, BridgeDevice& device);

}  // namespace morvane_common
