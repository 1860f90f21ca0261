#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane_common::log {

// Folds the lines of one kind that come within a window after one of them
// was written, so that a client repeating a command cannot make the log grow
// with it: the first line of a kind is written at once, those after it are
// counted, and one line says how many came (and the last of them, when they
// differ) before the next line of another kind is written or, at the latest,
// when the window ends. The caller gives the time and writes what it gets.
class LineFolder {
public:
    using Clock = std::chrono::steady_clock;
    using Level = spdlog::level::level_enum;

    struct Line {
        std::string logger;
        Level level;
        std::string text;

        bool operator==(const Line&) const = default;
    };

    explicit LineFolder(Clock::duration window) : window_(window) {}

    // A line of `kind` (such as its format string) for `logger`: what to
    // write now, in order.
    std::vector<Line> admit(std::string_view logger, std::string_view kind, Level level, std::string text,
                            Clock::time_point now);
    // The counts of the windows that ended by `now`.
    std::vector<Line> expire(Clock::time_point now);
    // When the first window that counted lines ends.
    std::optional<Clock::time_point> next_due() const;

private:
    struct Kind {
        Level level;
        std::string written;
        Clock::time_point since;  // of the line written or the last count
        Clock::time_point ends;
        std::uint64_t count = 0;
        std::string last{};
        Clock::time_point last_at{};
        bool varied = false;
        std::uint64_t order = 0;  // of the last line counted, among all kinds
    };
    // By logger and kind.
    using Kinds = std::map<std::pair<std::string, std::string>, Kind>;

    static Line count_line(const std::string& logger, const Kind& kind);
    // Writes the counts, oldest last line first, so that the newest one is
    // the last written.
    void take_counts(std::vector<Kinds::iterator> counted, std::vector<Line>& lines);

    Clock::duration window_;
    Kinds kinds_;
    std::uint64_t counted_ = 0;
};

}  // namespace morvane_common::log
