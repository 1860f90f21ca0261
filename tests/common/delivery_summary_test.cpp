/*
 * Checks when DeliverySummary writes its summary lines. Each case feeds deliveries to `delivered`
 * at offsets from a fixed start, then calls `rest` at the end time, and compares every line
 * written along the way. For example, sends at 0, 5, 10 and 12 s give one line at the 10 s send: 3
 * waveforms, 3.0 MB, 3 / 10.0 s = 0.3 waveforms/s. `rest` at 15 s then reports the one left over
 * in the last 5.0 s.
 */
#include "delivery_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using morvane_common::DeliverySummary;
using namespace std::chrono_literals;

struct Sent {
    std::chrono::milliseconds at;
    std::size_t bytes;
};

struct SummaryCase {
    const char* name;
    std::vector<Sent> sent;
    std::chrono::milliseconds ended;
    std::vector<std::string> lines;  // as waveforms go out, then at the end
};

TEST(DeliverySummary, SumsUpEachPeriodWhenAWaveformGoesOut) {
    const SummaryCase cases[] = {
        {"none", {}, 30s, {}},
        {"one, at the end", {{0ms, 2000}}, 5s,
         {"Delivered 1 waveform (0.0 MB) in the last 5.0 s: 0.2 waveforms/s"}},
        {"a period, then the rest at the end",
         {{0ms, 1'000'000}, {5s, 1'000'000}, {10s, 1'000'000}, {12s, 500'000}},
         15s,
         {"Delivered 3 waveforms (3.0 MB) in the last 10.0 s: 0.3 waveforms/s",
          "Delivered 1 waveform (0.5 MB) in the last 5.0 s: 0.2 waveforms/s"}},
        // Nothing while none go out; the next one closes the long period.
        {"a pause", {{0ms, 100}, {25s, 100}}, 25s,
         {"Delivered 2 waveforms (0.0 MB) in the last 25.0 s: 0.1 waveforms/s"}},
        {"the period just ended", {{0ms, 10}, {9999ms, 10}, {10s, 10}}, 10s,
         {"Delivered 3 waveforms (0.0 MB) in the last 10.0 s: 0.3 waveforms/s"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh summary and the same start, one hour past the clock's epoch, so
        // every case sees the same times.
        const auto start = DeliverySummary::Clock::time_point{} + 1h;
        DeliverySummary summary;
        std::vector<std::string> lines;
        for (const auto& sent : c.sent) {
            // `delivered` returns a line only when this delivery closes a period, and nothing
            // otherwise.
            if (auto line = summary.delivered(sent.bytes, start + sent.at))
                lines.push_back(*line);
        }
        if (auto line = summary.rest(start + c.ended))
            lines.push_back(*line);
        EXPECT_EQ(lines, c.lines) << c.name;
        // Once `rest` has reported the remainder, a later `rest` has nothing left to report.
        EXPECT_EQ(summary.rest(start + c.ended + 1s), std::nullopt) << c.name;
    }
}

}  // namespace
