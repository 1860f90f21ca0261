/*
 * Captures the log output of one module's logger for tests. The constructor adds a RecordingSink
 * to that logger and raises its level to trace, so that every message reaches the sink. The
 * destructor takes the sink out again and restores the saved level. `records` and `contains` read
 * copies of what the sink has stored.
 */
#include "log_capture.h"

#include "log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

namespace morvane_test {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        // base_sink takes this same mutex around `sink_it_`, so locking here keeps a copy from
        // being taken while another thread appends.
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into spdlog's buffer, so it is copied into an owned string before
        // being stored.
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture(std::string_view target)
    : logger_(morvane_common::log::get(target)),
      saved_level_(logger_.level()),
      sink_(std::make_shared<RecordingSink>()) {
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_.sinks();
    // Other sinks are left in place: only this capture's own sink, matched by pointer, is removed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const {
    return sink_->records();
}

bool LogCapture::contains(spdlog::level::level_enum level, std::string_view message) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.level == level && r.message == message; });
}

}  // namespace morvane_test
