/*
 * Collects time spans from any thread under a mutex, then merges a copy of them into disjoint,
 * ordered spans with running totals, so the time covered within any window comes from two binary
 * searches.
 */
#include "busy_spans.h"

#include <algorithm>

namespace stage_bench {

void BusySpans::add(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    spans_.push_back({from, to});
}

std::vector<Span> BusySpans::taken() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

Coverage::Coverage(std::vector<Span> spans) {
    // Sorted by start, each span either extends the last merged span it touches or starts a new
    // one.
    std::ranges::sort(spans, {}, &Span::from);
    for (const Span& span : spans) {
        if (!merged_.empty() && span.from <= merged_.back().to)
            merged_.back().to = std::max(merged_.back().to, span.to);
        else
            merged_.push_back(span);
    }
    Clock::duration sum{};
    for (const Span& span : merged_) {
        before_.push_back(sum);
        sum += span.to - span.from;
    }
    before_.push_back(sum);
}

Clock::duration Coverage::within(Clock::time_point from, Clock::time_point to) const {
    // Covered up to a point: the whole spans before it, and the part of the one it falls in.
    const auto covered_until = [this](Clock::time_point t) {
        const auto it = std::ranges::upper_bound(merged_, t, {}, &Span::from);
        const auto i = static_cast<std::size_t>(it - merged_.begin());
        if (i == 0)
            return Clock::duration{};
        const Span& span = merged_[i - 1];
        // Example: merged spans [0,4) and [6,10) give before_ {0,4,8}; t=8 falls in the second
        // span, giving 4 + (8 - 6) = 6.
        return before_[i - 1] + (std::min(t, span.to) - span.from);
    };
    return to <= from ? Clock::duration{} : covered_until(to) - covered_until(from);
}

}  // namespace stage_bench
