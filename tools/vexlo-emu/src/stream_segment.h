#pragma once

// Consecutive bytes of one run's sample stream. A bulk URB holds one or a
// few of them: a FIFO that overflowed leaves gaps in what the host reads,
// and a new run's bytes may follow the last run's in the same URB.

#include <cstdint>
#include <memory>

#include "vexlo_emu/signal.h"

namespace vexlo_emu {

struct StreamSegment {
    std::shared_ptr<const SampleStream> stream;
    std::uint64_t offset = 0;  // of its first byte, within the run
    std::uint64_t length = 0;
};

}  // namespace vexlo_emu
