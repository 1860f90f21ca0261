#include "capture_ahead.h"

#include <system_error>

namespace morvane_common {

CaptureAhead::CaptureAhead(BridgeDevice& device, std::uint64_t changes_seen, std::uint16_t channel_count)
    : device_(device),
      changes_seen_(changes_seen),
      channel_count_(channel_count),
      started_(std::chrono::steady_clock::now()) {}

std::unique_ptr<CaptureAhead> CaptureAhead::start(BridgeDevice& device, std::uint64_t changes_seen,
                                                  std::uint16_t channel_count, std::size_t sending) {
    std::unique_ptr<CaptureAhead> ahead(new CaptureAhead(device, changes_seen, channel_count));
    CaptureAhead& self = *ahead;
    const auto running_or_ended = [&self] {
        std::lock_guard lock(self.mutex_);
        self.running_or_ended_ = true;
        self.started_or_ended_.notify_all();
    };
    try {
        self.thread_ = std::thread([&self, running_or_ended] {
            self.outcome_ = self.device_.acquire_ahead(self.changes_seen_, running_or_ended);
            running_or_ended();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (sending >= smallest_send_that_waits) {
        std::unique_lock lock(self.mutex_);
        self.started_or_ended_.wait_for(lock, longest_start_awaited, [&self] { return self.running_or_ended_; });
    }
    return ahead;
}

CaptureAhead::~CaptureAhead() {
    if (thread_.joinable()) {
        device_.abandon_capture_ahead();
        thread_.join();
    }
}

bool CaptureAhead::still_current(std::uint16_t channel_count) const {
    return device_.changes() == changes_seen_ && channel_count == channel_count_;
}

std::optional<Result<Capture>> CaptureAhead::take(std::uint16_t channel_count) {
    if (!still_current(channel_count)) {
        return std::nullopt;
    }
    thread_.join();
    // A change during the wait has ended the capture; one after its end has
    // made it stale all the same.
    if (!still_current(channel_count) || !outcome_ || (*outcome_ && outcome_->value().stopped)) {
        return std::nullopt;
    }
    return std::move(outcome_);
}

}  // namespace morvane_common
