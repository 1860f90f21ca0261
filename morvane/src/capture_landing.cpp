/*
 * Offers the storage's spare capacity to the driver for the next capture, and withdraws that offer
 * on destruction.
 */
#include "capture_landing.h"

#include <libsigrok/tandrel-vexlo.h>

namespace morvane {

CaptureLanding::CaptureLanding(sr_dev_inst* sdi, morvane_common::SampleBytes& storage) : sdi_(sdi) {
    // Nothing is offered without a device or spare room.
    if (sdi_ == nullptr || storage.capacity() == storage.size())
        return;
    accepted_ = sr_vexlo_land_next_capture(sdi_, storage.data() + storage.size(),
                                           storage.capacity() - storage.size()) == SR_OK;
}

CaptureLanding::~CaptureLanding() {
    // Only an accepted offer is withdrawn.
    if (accepted_)
        sr_vexlo_land_next_capture(sdi_, nullptr, 0);
}

}  // namespace morvane
