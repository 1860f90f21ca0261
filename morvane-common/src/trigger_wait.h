#pragma once

#include <chrono>
#include <cstdint>

namespace morvane_common {

// A request waits for a capture's trigger no longer than this: the client
// asks again at once, and meanwhile can send its settings.
inline constexpr std::chrono::milliseconds longest_trigger_wait{100};

// How long a request waits for a capture that waits for its trigger before
// it is answered empty: what the capture would take untriggered (the
// analyzer's start, `start_cost`, and the time `depth` samples span at
// `rate_hz`, with a little room), and never longer than
// longest_trigger_wait.
std::chrono::nanoseconds trigger_wait(std::chrono::nanoseconds start_cost, std::uint64_t depth,
                                      std::uint64_t rate_hz);

}  // namespace morvane_common
