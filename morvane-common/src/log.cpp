#include "log.h"

#include "log_fold.h"
#include "text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane_common::log {

namespace {

using Level = spdlog::level::level_enum;

constexpr std::string_view default_filter = "info";

// Targets whose info lines are per-capture detail: unless a directive names
// them, they are shown at the filter's level only from debug on, and at warn
// otherwise.
constexpr std::string_view detail_targets[] = {"sigrok"};

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<Level> parse_level(std::string_view name)
{
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},     {"error", Level::err},   {"warn", Level::warn},
        {"info", Level::info},   {"debug", Level::debug}, {"trace", Level::trace},
    };
    for (const auto& [text, level] : names) {
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = c == text[i];
        }
        if (same)
            return level;
    }
    return std::nullopt;
}

// One directive of the filter variable. An empty target matches every record.
struct Directive {
    std::string target;
    Level level;
};

class Filter {
public:
    // Reads "level" and "target=level" directives; the others are returned in
    // `rejected` so that the caller can report them once a logger exists.
    static Filter parse(std::string_view text, std::vector<std::string>& rejected)
    {
        Filter filter;
        while (true) {
            const auto comma = text.find(',');
            const auto item = trim(text.substr(0, comma));
            if (!item.empty())
                filter.add(item, rejected);
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
        return filter;
    }

    bool empty() const { return directives_.empty(); }

    // The level of the most specific directive whose target is a prefix of
    // `target` (the later one on a tie); a target no directive covers is off.
    Level level_for(std::string_view target) const
    {
        const Directive* best = nullptr;
        for (const auto& directive : directives_) {
            if (!target.starts_with(directive.target))
                continue;
            if (best == nullptr || directive.target.size() >= best->target.size())
                best = &directive;
        }
        if (best != nullptr && best->target.empty() && best->level == Level::info) {
            for (const auto detail : detail_targets) {
                if (target.starts_with(detail))
                    return Level::warn;
            }
        }
        return best != nullptr ? best->level : Level::off;
    }

private:
    void add(std::string_view item, std::vector<std::string>& rejected)
    {
        const auto equals = item.find('=');
        const auto target = equals == std::string_view::npos ? std::string_view()
                                                             : trim(item.substr(0, equals));
        const auto level = parse_level(
            equals == std::string_view::npos ? item : trim(item.substr(equals + 1)));
        if (!level || (equals != std::string_view::npos && target.empty())) {
            rejected.emplace_back(item);
            return;
        }
        directives_.push_back({std::string(target), *level});
    }

    std::vector<Directive> directives_;
};

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::trace:
        return "TRACE";
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO ";
    case Level::warn:
        return "WARN ";
    default:
        return "ERROR";
    }
}

std::string_view level_colour(Level level)
{
    switch (level) {
    case Level::trace:
        return "\x1b[36m";
    case Level::debug:
        return "\x1b[34m";
    case Level::info:
        return "\x1b[32m";
    case Level::warn:
        return "\x1b[33m";
    default:
        return "\x1b[1;31m";
    }
}

// The syslog priority that the journal reads from a line's "<N>" prefix.
int journal_priority(Level level)
{
    switch (level) {
    case Level::trace:
    case Level::debug:
        return 7;
    case Level::info:
        return 6;
    case Level::warn:
        return 4;
    case Level::err:
        return 3;
    default:
        return 2;
    }
}

// Whether standard error is the journal's stream: systemd names it in
// JOURNAL_STREAM as "<device>:<inode>".
bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0)
        return false;
    return fmt::format("{}:{}", status.st_dev, status.st_ino) == stream;
}

// Writes each record as one complete line to standard error, so lines from
// different threads never interleave.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void set_colour(bool colour)
    {
        std::lock_guard lock(mutex_);
        colour_ = colour;
    }
    // The journal stamps each line itself and takes its priority from a
    // prefix.
    void set_journal(bool journal)
    {
        std::lock_guard lock(mutex_);
        journal_ = journal;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (journal_) {
            fmt::memory_buffer line;
            fmt::format_to(std::back_inserter(line), "<{}>{} {}] {}\n", journal_priority(msg.level),
                           level_name(msg.level),
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                           escape_for_log(std::string_view(msg.payload.data(), msg.payload.size())));
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            return;
        }
        const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), "[{} ", stamp);
        if (colour_)
            fmt::format_to(std::back_inserter(line), "{}{}\x1b[0m", level_colour(msg.level),
                           level_name(msg.level));
        else
            fmt::format_to(std::back_inserter(line), "{}", level_name(msg.level));
        // Messages carry client text: one record stays one readable line.
        fmt::format_to(std::back_inserter(line), " {}] {}\n",
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       escape_for_log(std::string_view(msg.payload.data(), msg.payload.size())));
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    void flush_() override { std::fflush(stderr); }

private:
    bool colour_ = false;
    bool journal_ = false;
};

// Colour for MORVANE_LOG_STYLE; none for a value it does not know.
std::optional<bool> colour_for_style(const char* style)
{
    const std::string_view text = style != nullptr ? style : "";
    if (text == "always")
        return true;
    if (text == "never")
        return false;
    if (text.empty() || text == "auto")
        return isatty(STDERR_FILENO) == 1;
    return std::nullopt;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<StderrLineSink> sink = std::make_shared<StderrLineSink>();
    Filter filter;
    std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;

    Registry()
    {
        std::vector<std::string> rejected;
        filter = Filter::parse(default_filter, rejected);
        sink->set_colour(*colour_for_style(nullptr));
        sink->set_journal(stderr_is_journal());
    }
};

// Never destroyed: threads may still log while static objects are torn down.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

// Short enough that a person changing settings by hand sees each change
// soon; long enough that a flood folds into a few lines.
constexpr auto fold_window = std::chrono::seconds(2);

// The folder shared by every logger's folded lines, and the thread that
// writes a window's count when no other line comes to write it.
class Folding {
public:
    static Folding& instance()
    {
        // Never destroyed: its thread runs as long as the process.
        static Folding* folding = new Folding;
        return *folding;
    }

    void admit(const spdlog::logger& logger, Level level, std::string_view kind, std::string text)
    {
        std::lock_guard lock(mutex_);
        const auto due = folder_.next_due();
        write(folder_.admit(logger.name(), kind, level, std::move(text), LineFolder::Clock::now()));
        if (folder_.next_due() != due)
            due_changed_.notify_one();
    }

private:
    Folding() : timer_([this] { write_counts_when_due(); }) {}

    void write_counts_when_due()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            if (const auto due = folder_.next_due())
                due_changed_.wait_until(lock, *due);
            else
                due_changed_.wait(lock);
            write(folder_.expire(LineFolder::Clock::now()));
        }
    }

    static void write(const std::vector<LineFolder::Line>& lines)
    {
        for (const auto& line : lines)
            get(line.logger).log(line.level, spdlog::string_view_t(line.text));
    }

    std::mutex mutex_;
    std::condition_variable due_changed_;
    LineFolder folder_{fold_window};
    std::thread timer_;
};

}  // namespace

void FoldedLogger::write(Level level, fmt::string_view kind, std::string text)
{
    if (logger_.should_log(Level::debug))
        logger_.log(level, spdlog::string_view_t(text));
    else
        Folding::instance().admit(logger_, level, std::string_view(kind.data(), kind.size()), std::move(text));
}

void init_from_env()
{
    auto& reg = registry();
    std::vector<std::string> rejected;
    const char* style = nullptr;
    bool style_known = true;
    {
        std::lock_guard lock(reg.mutex);
        const char* spec = std::getenv("MORVANE_LOG");
        const std::string_view text = spec != nullptr ? spec : "";
        reg.filter = Filter::parse(text, rejected);
        // A variable without one usable directive must not silence the log.
        if (reg.filter.empty())
            reg.filter = Filter::parse(default_filter, rejected);
        const bool journal = stderr_is_journal();
        style = std::getenv("MORVANE_LOG_STYLE");
        const auto colour = colour_for_style(style);
        reg.sink->set_colour(!journal && colour.value_or(isatty(STDERR_FILENO) == 1));
        reg.sink->set_journal(journal);
        style_known = colour.has_value();
        for (auto& [target, logger] : reg.loggers)
            logger->set_level(reg.filter.level_for(target));
    }
    for (const auto& item : rejected)
        get("morvane_common::log").warn("Ignoring invalid MORVANE_LOG directive '{}'", item);
    if (!style_known)
        get("morvane_common::log")
            .warn("Ignoring invalid MORVANE_LOG_STYLE '{}': use always, never or auto", style);
}

spdlog::logger& get(std::string_view target)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto found = reg.loggers.find(target); found != reg.loggers.end())
        return *found->second;
    auto logger = std::make_unique<spdlog::logger>(std::string(target), reg.sink);
    logger->set_level(reg.filter.level_for(target));
    return *reg.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

}  // namespace morvane_common::log
