#include "trigger_wait.h"

#include <algorithm>

namespace morvane_common {

namespace {

// Room for the end of a capture and its hand-over, and for a span measured
// a little long.
constexpr std::chrono::milliseconds end_room{3};
constexpr double span_room = 1.1;

}  // namespace

std::chrono::nanoseconds trigger_wait(std::chrono::nanoseconds start_cost, std::uint64_t depth,
                                      std::uint64_t rate_hz) {
    const std::chrono::nanoseconds longest = longest_trigger_wait;
    if (rate_hz == 0) {
        return longest;
    }
    const double span_s = static_cast<double>(depth) / static_cast<double>(rate_hz) * span_room;
    // Compared in seconds first: a span of hours would overflow nanoseconds.
    if (span_s >= std::chrono::duration<double>(longest).count()) {
        return longest;
    }
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(span_s));
    return std::clamp(std::max(start_cost, std::chrono::nanoseconds::zero()) + span + end_room,
                      std::chrono::nanoseconds::zero(), longest);
}

}  // namespace morvane_common
