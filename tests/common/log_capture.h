#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace morvane_test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

class RecordingSink;

// Records what one module logs, at every level, while it exists. Create it
// before starting threads that log and destroy it after joining them.
class LogCapture {
public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    bool contains(spdlog::level::level_enum level, std::string_view message) const;

private:
    spdlog::logger& logger_;
    spdlog::level::level_enum saved_level_;
    std::shared_ptr<RecordingSink> sink_;
};

}  // namespace morvane_test
