#pragma once

#include "sample_bytes.h"

#include <libsigrok/libsigrok.h>

namespace morvane {

// Lets the analyzer's driver read the next capture straight into the spare
// capacity of its storage, which spares the data-feed callback a copy of
// nearly every byte. Held from before the session starts until it has run:
// the driver takes the storage up when the capture starts and reads into it
// until the capture has ended; a capture that never started leaves it
// behind, and letting go of this takes it back.
class CaptureLanding {
public:
    CaptureLanding(sr_dev_inst* sdi, morvane_common::SampleBytes& storage);
    ~CaptureLanding();
    CaptureLanding(const CaptureLanding&) = delete;
    CaptureLanding& operator=(const CaptureLanding&) = delete;

    // Whether the driver may read into the storage, which must then not
    // move (nor be freed) while the session runs.
    bool accepted() const { return accepted_; }

private:
    sr_dev_inst* sdi_;
    bool accepted_ = false;
};

}  // namespace morvane
