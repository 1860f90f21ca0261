#pragma once

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace morvane_common::log {

// Installs the standard-error sink, the line format and the filter, read from
// MORVANE_LOG (directives "level" or "target=level", comma-separated) and
// MORVANE_LOG_STYLE ("always", "never", otherwise colour on a terminal only).
void init_from_env();

// The logger of one module path, such as "morvane_common::twinlan". Its level
// is the one the most specific matching filter directive gives. Usable before
// init_from_env (then with the default "info" filter).
spdlog::logger& get(std::string_view target);

// A logger's lines that a client's commands bring about, as many as it
// sends. Those of one call site (one format string) are folded: the first is
// written at once, the ones that follow within a short window are counted,
// and one line gives their count (and the last of them, when they differ)
// before a line of another such site, or when the window ends. A logger at
// debug level or below writes them all.
class FoldedLogger {
public:
    explicit FoldedLogger(spdlog::logger& logger) : logger_(logger) {}

    template <typename... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
        if (logger_.should_log(level))
            write(level, fmt::string_view(format), fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        log(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        log(spdlog::level::err, format, std::forward<Args>(args)...);
    }

private:
    void write(spdlog::level::level_enum level, fmt::string_view kind, std::string text);

    spdlog::logger& logger_;
};

}  // namespace morvane_common::log
