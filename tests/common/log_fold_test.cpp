/*
 * Tests LineFolder, which holds back repeated log lines. For each logger and kind, the first line
 * is written, and later ones inside a 2 s window are only counted. The count is written when
 * another kind arrives, when a line of that kind comes after its window ends, or when `expire`
 * reaches the window's end. `run` drives one folder through a list of Steps. Each step either
 * admits a line or only lets time pass, and the lines the folder returns are compared with what
 * the step expects.
 */
#include "log_fold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using morvane_common::log::LineFolder;
using Line = LineFolder::Line;
using namespace std::chrono_literals;
constexpr auto info = spdlog::level::info;
constexpr auto warn = spdlog::level::warn;

// One line given to the folder (or, with no kind, only the time passing to
// `at`), and what the folder has written by then.
struct Step {
    // The offset from the start at which this step happens.
    std::chrono::milliseconds at;
    const char* logger;
    // The key that groups lines for folding. With nullptr, the step only calls `expire`, and the
    // remaining fields are ignored.
    const char* kind;
    spdlog::level::level_enum level;
    std::string text;
    // The lines `admit` or `expire` return at this step, in order.
    std::vector<Line> written;
};

void run(const std::vector<Step>& steps) {
    // Every run uses a 2 s window, which is what the expected counts and times below assume.
    LineFolder folder(2s);
    const LineFolder::Clock::time_point start{};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const auto now = start + step.at;
        const auto written = step.kind != nullptr ? folder.admit(step.logger, step.kind, step.level, step.text, now)
                                                  : folder.expire(now);
        // The step index and time label a failure, since the steps share one folder.
        EXPECT_EQ(written, step.written) << "step " << i << " at " << step.at.count() << " ms";
    }
}

// At 400 ms, "stopped" falls inside its window, which opened at 0 ms, so it is only counted.
// `expire` writes that count at 2000 ms and not at 1999 ms. "started" opened its window at 300 ms,
// so at 2300 ms it is written again, after its count. "stopped" at 2301 ms is past its own window
// and is written directly.
TEST(LineFolder, WritesTheFirstOfAKindAndCountsTheRestUntilAnotherKindOrTheWindowsEnd) {
    run({
        {0ms, "dev", "stopped", info, "Acquisition stopped", {{"dev", info, "Acquisition stopped"}}},
        {100ms, "dev", "stopped", info, "Acquisition stopped", {}},
        {200ms, "dev", "stopped", info, "Acquisition stopped", {}},
        // Another kind: the count first, so that the log keeps the order.
        {300ms,
         "dev",
         "started",
         info,
         "Acquisition started",
         {{"dev", info, "Acquisition stopped (2 more times in 0.2 s)"}, {"dev", info, "Acquisition started"}}},
        // The window of the first is still open.
        {400ms, "dev", "stopped", info, "Acquisition stopped", {}},
        {1999ms, nullptr, nullptr, info, "", {}},
        {2000ms, nullptr, nullptr, info, "", {{"dev", info, "Acquisition stopped (1 more time in 0.2 s)"}}},
        {2299ms, "dev", "started", info, "Acquisition started", {}},
        // Its window ended: written again, and the other's count.
        {2300ms,
         "dev",
         "started",
         info,
         "Acquisition started",
         {{"dev", info, "Acquisition started (1 more time in 2.0 s)"}, {"dev", info, "Acquisition started"}}},
        {2301ms, "dev", "stopped", info, "Acquisition stopped", {{"dev", info, "Acquisition stopped"}}},
    });
}

// Lines share a kind when they share the format, whatever their text. The count line shows the
// text of the last one and how many came after the first.
TEST(LineFolder, LinesOfOneKindWithOtherTextAreCountedAndTheLastIsShown) {
    run({
        {0ms, "scpi", "refused: {}", warn, "refused: 'X0'", {{"scpi", warn, "refused: 'X0'"}}},
        {10ms, "scpi", "refused: {}", warn, "refused: 'X1'", {}},
        {20ms, "scpi", "refused: {}", warn, "refused: 'X0'", {}},
        {30ms, "scpi", "refused: {}", warn, "refused: 'X2'", {}},
        {2000ms,
         nullptr,
         nullptr,
         info,
         "",
         {{"scpi", warn, "refused: 'X2' (the last of 3 more like this in 0.0 s)"}}},
    });
}

// When another kind arrives, pending counts are written ahead of the new line, ordered by their
// last line. "other" was last counted at 100 ms and "dev" at 200 ms. The same kind under two
// loggers is folded separately.
TEST(LineFolder, CountsComeNewestLastAndEachLoggerHasItsOwnKinds) {
    run({
        {0ms, "dev", "set {}", info, "set 1", {{"dev", info, "set 1"}}},
        {0ms, "other", "set {}", info, "set 1", {{"other", info, "set 1"}}},
        {100ms, "other", "set {}", info, "set 2", {}},
        {200ms, "dev", "set {}", info, "set 3", {}},
        {300ms,
         "dev",
         "stopped",
         info,
         "stopped",
         {{"other", info, "set 2 (the last of 1 more like this in 0.1 s)"},
          {"dev", info, "set 3 (the last of 1 more like this in 0.2 s)"},
          {"dev", info, "stopped"}}},
    });
}

// `next_due` stays empty until a repeat is counted. "b" opened its window at 500 ms, so it is due
// at 2500 ms. Once "a" also counts, its window from 0 ms makes 2000 ms the earliest. Each `expire`
// writes the due count and moves `next_due` on to the next one.
TEST(LineFolder, IsDueWhenTheFirstWindowThatCountedEnds) {
    LineFolder folder(2s);
    const LineFolder::Clock::time_point start{};
    folder.admit("dev", "a", info, "a", start);
    folder.admit("dev", "b", info, "b", start + 500ms);
    EXPECT_EQ(folder.next_due(), std::nullopt);
    folder.admit("dev", "b", info, "b", start + 600ms);
    EXPECT_EQ(folder.next_due(), start + 2500ms);
    folder.admit("dev", "a", info, "a", start + 700ms);
    EXPECT_EQ(folder.next_due(), start + 2000ms);
    folder.expire(start + 2000ms);
    EXPECT_EQ(folder.next_due(), start + 2500ms);
    folder.expire(start + 2500ms);
    EXPECT_EQ(folder.next_due(), std::nullopt);
}

}  // namespace
