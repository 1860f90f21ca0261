#pragma once

#include <string>

namespace morvane {

// libsigrok logs through one process-wide callback. The one installed here
// writes every message to the "sigrok" logger (the driver's come prefixed
// with its name), so that they share the server's line format and filter,
// and keeps the warnings and errors that arrive while a capture records
// them: a capture that fails can then say what libsigrok and the driver
// reported.
class SigrokLogRecorder {
public:
    // Installs the callback on first use, and sets libsigrok's own level
    // from the logger's so that it formats only what is shown or kept.
    static SigrokLogRecorder& instance();

    // Forgets what was kept and keeps what arrives from now on.
    void begin();
    // Stops keeping; the messages kept since begin, joined by "; ", or an
    // empty text when there were none.
    std::string end();
};

}  // namespace morvane
