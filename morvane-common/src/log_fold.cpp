/*
 * Keeps one record per logger and kind. admit and expire return the lines to write, in order. A
 * kind stays in the map for one window after its first written line, and repeats only raise its
 * count. Pending counts go out when a new kind arrives or the window ends. Once the window ends
 * the kind is erased, so its next line is written anew.
 */
#include "log_fold.h"

#include <fmt/format.h>

#include <algorithm>

namespace morvane_common::log {

std::vector<LineFolder::Line> LineFolder::admit(std::string_view logger, std::string_view kind, Level level,
                                                std::string text, Clock::time_point now) {
    // Expiring first makes a repeat that comes after its window closed a new first line rather
    // than a counted one.
    auto lines = expire(now);
    auto key = std::pair(std::string(logger), std::string(kind));
    if (const auto found = kinds_.find(key); found != kinds_.end()) {
        auto& folded = found->second;
        ++folded.count;
        folded.level = level;
        // Compares with the line first written, not with the previous repeat.
        folded.varied = folded.varied || text != folded.written;
        folded.last = std::move(text);
        folded.last_at = now;
        // counted_ ranks kinds by their latest counted line, which is the order take_counts writes
        // in.
        folded.order = ++counted_;
        return lines;
    }
    // Every pending count is flushed before a new kind's line, so the counts come before it rather
    // than after.
    std::vector<Kinds::iterator> counted;
    for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
        if (it->second.count > 0) {
            counted.push_back(it);
        }
    }
    take_counts(std::move(counted), lines);
    lines.push_back({key.first, level, text});
    kinds_.emplace(std::move(key), Kind{.level = level,
                                        .written = std::move(text),
                                        .since = now,
                                        .ends = now + window_});
    return lines;
}

std::vector<LineFolder::Line> LineFolder::expire(Clock::time_point now) {
    std::vector<Line> lines;
    std::vector<Kinds::iterator> ended;
    for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
        // ends is set only when the kind is created and repeats never extend it, so a steady flood
        // gives one written line and one count line per window.
        if (it->second.ends <= now) {
            ended.push_back(it);
        }
    }
    take_counts(ended, lines);
    for (const auto it : ended) {
        kinds_.erase(it);
    }
    return lines;
}

std::optional<LineFolder::Clock::time_point> LineFolder::next_due() const {
    std::optional<Clock::time_point> due;
    for (const auto& [key, kind] : kinds_) {
        // Kinds with nothing counted are skipped, since expiring them writes nothing.
        if (kind.count > 0 && (!due || kind.ends < *due)) {
            due = kind.ends;
        }
    }
    return due;
}

LineFolder::Line LineFolder::count_line(const std::string& logger, const Kind& kind) {
    // For example, a first line at t = 0 with three repeats up to t = 1.5 s gives "... (3 more
    // times in 1.5 s)".
    const double seconds = std::chrono::duration<double>(kind.last_at - kind.since).count();
    if (kind.varied) {
        return {logger, kind.level,
                fmt::format("{} (the last of {} more like this in {:.1f} s)", kind.last, kind.count, seconds)};
    }
    return {logger, kind.level,
            fmt::format("{} ({} more {} in {:.1f} s)", kind.last, kind.count, kind.count == 1 ? "time" : "times",
                        seconds)};
}

void LineFolder::take_counts(std::vector<Kinds::iterator> counted, std::vector<Line>& lines) {
    // expire passes kinds that counted nothing; they write no line here, though expire still
    // erases them.
    std::erase_if(counted, [](Kinds::iterator it) { return it->second.count == 0; });
    std::sort(counted.begin(), counted.end(),
              [](Kinds::iterator a, Kinds::iterator b) { return a->second.order < b->second.order; });
    for (const auto it : counted) {
        auto& kind = it->second;
        lines.push_back(count_line(it->first.first, kind));
        // A kind flushed mid-window stays in the map, and the span of its later repeats is
        // measured from its last counted line.
        kind.since = kind.last_at;
        kind.count = 0;
        kind.varied = false;
    }
}

}  // namespace morvane_common::log
