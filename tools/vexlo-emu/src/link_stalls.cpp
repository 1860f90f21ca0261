/*
 * Draws link stalls lazily from the seeded generator. Each stall starts an exponentially
 * distributed gap after the previous one ends and lasts 50 to 500 us, so the stalls never overlap
 * and stay in time order. Both queries first drop the stalls that ended by their start. That is
 * why queries may only move forward, and why the deque holds only stalls still ahead.
 */
#include "link_stalls.h"

#include <algorithm>

namespace vexlo_emu {
namespace {

// A stall of 50 to 500 us about every 4 ms: some 6 % of the link's time.
constexpr double kMeanGapSeconds = 4e-3;
constexpr std::chrono::microseconds kShortestStall{50};
constexpr std::chrono::microseconds kLongestStall{500};

}  // namespace

LinkStalls::LinkStalls(std::uint64_t seed, Clock::time_point from) : random_(seed), drawn_until_(from) {}

const LinkStalls::Stall& LinkStalls::stall(std::size_t i) {
    while (stalls_.size() <= i) {
        // A rate of 1 / 4 ms gives 250 stalls per second on average.
        std::exponential_distribution<double> gap(1.0 / kMeanGapSeconds);
        std::uniform_int_distribution<std::int64_t> length(kShortestStall.count(), kLongestStall.count());
        const auto begin =
            drawn_until_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random_)));
        const auto end = begin + std::chrono::microseconds(length(random_));
        stalls_.push_back({begin, end});
        drawn_until_ = end;
    }
    return stalls_[i];
}

void LinkStalls::forget_before(Clock::time_point t) {
    while (!stalls_.empty() && stalls_.front().end <= t) {
        stalls_.pop_front();
    }
}

LinkStalls::Clock::duration LinkStalls::up_time(Clock::time_point from, Clock::time_point to) {
    if (to <= from) {
        return Clock::duration::zero();
    }
    forget_before(from);
    Clock::duration up = to - from;
    for (std::size_t i = 0; stall(i).begin < to; ++i) {
        const Stall& s = stall(i);
        // Takes off the part of each stall that overlaps [from, to). For example, from 0 to 10 ms
        // with one stall at 4.0 to 4.3 ms leaves 9.7 ms of up time.
        up -= std::min(s.end, to) - std::max(s.begin, from);
    }
    return up;
}

LinkStalls::Clock::time_point LinkStalls::after_up_time(Clock::time_point from, Clock::duration up) {
    forget_before(from);
    Clock::time_point t = from;
    for (std::size_t i = 0;; ++i) {
        const Stall& s = stall(i);
        if (s.begin > t) {
            if (s.begin - t >= up) {
                return t + up;
            }
            up -= s.begin - t;
        }
        // Skips the stall, or the rest of it when t lies inside, before the next gap is counted.
        t = std::max(t, s.end);
    }
}

}  // namespace vexlo_emu
