/*
 * Compares each delivered sample with the emulated device's signal at the matching stream index,
 * stopping at the first mismatch, and filters captured log lines by severity.
 */
#include "feed_check.h"

namespace driver_test {

::testing::AssertionResult matches_signal(const Feed& feed, const vexlo_emu::SignalSpec& signal, unsigned channels,
                                          std::uint64_t first) {
    for (std::uint64_t i = 0; i < feed.samples(); ++i) {
        const std::uint32_t want = vexlo_emu::signal_sample(signal, channels, first + i);
        if (feed.sample(i) != want) {
            return ::testing::AssertionFailure() << "sample " << i << " is " << feed.sample(i) << ", device sent "
                                                 << want << " (stream sample " << first + i << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_at(const LogCapture& log, int level) {
    std::vector<std::string> found;
    for (const LogLine& line : log.lines()) {
        // libsigrok numbers more severe levels lower, so this keeps the given level and every more
        // severe one.
        if (line.level <= level) {
            found.push_back(line.text);
        }
    }
    return found;
}

}  // namespace driver_test
