/*
 * Checks that progress_text shows samples against depth with the share rounded down, so 4999999 of
 * 5000000 gives 99% rather than 100%, and that a depth of zero shows 0%.
 */
#include "capture_progress.h"

#include <gtest/gtest.h>

namespace {

TEST(CaptureProgress, TextGivesTheShareDoneRoundedDown) {
    struct Case {
        std::uint64_t samples;
        std::uint64_t depth;
        const char* text;
    };
    const Case cases[] = {
        {0, 5'000'000, "Capture: 0 of 5000000 samples (0%)"},
        {1'200'000, 5'000'000, "Capture: 1200000 of 5000000 samples (24%)"},
        {4'999'999, 5'000'000, "Capture: 4999999 of 5000000 samples (99%)"},
        {5'000'000, 5'000'000, "Capture: 5000000 of 5000000 samples (100%)"},
        {10, 0, "Capture: 10 of 0 samples (0%)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvane::progress_text(c.samples, c.depth), c.text);
}

}  // namespace
