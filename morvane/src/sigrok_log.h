#pragma once

#include <string>

namespace morvane {

// libsigrok logs through one process-wide callback. The one installed here
// passes every message on to the callback that was there before, so that
// libsigrok's own output stays as it is, and keeps the warnings and errors
// that arrive while a capture records them: a capture that fails can then say
// what libsigrok and the driver reported.
class SigrokLogRecorder {
public:
    // Installs the callback on first use.
    static SigrokLogRecorder& instance();

    // Forgets what was kept and keeps what arrives from now on.
    void begin();
    // Stops keeping; the messages kept since begin, joined by "; ", or an
    // empty text when there were none.
    std::string end();
};

}  // namespace morvane
