#pragma once

// Spans of time, recorded from any thread while a run goes on, and
// afterwards how much of a given window they cover together: overlapping
// spans count once.

#include <chrono>
#include <mutex>
#include <vector>

namespace stage_bench {

using Clock = std::chrono::steady_clock;

struct Span {
    Clock::time_point from;
    Clock::time_point to;
};

class BusySpans {
public:
    void add(Clock::time_point from, Clock::time_point to);
    std::vector<Span> taken() const;

private:
    mutable std::mutex mutex_;
    std::vector<Span> spans_;
};

// The union of some spans, for asking how much of a window it covers.
class Coverage {
public:
    explicit Coverage(std::vector<Span> spans);
    Clock::duration within(Clock::time_point from, Clock::time_point to) const;

private:
    std::vector<Span> merged_;            // disjoint, in order
    std::vector<Clock::duration> before_;  // the merged spans' length before each one
};

}  // namespace stage_bench
