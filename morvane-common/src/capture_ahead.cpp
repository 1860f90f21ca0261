#include "capture_ahead.h"

#include <system_error>

namespace morvane_common {

CaptureAhead::CaptureAhead(BridgeDevice& device) : device_(device) {}

CaptureAhead::~CaptureAhead() {
    give_up();
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool CaptureAhead::start(std::uint64_t changes_seen, std::uint16_t channel_count, std::size_t sending) {
    give_up();
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    started_ = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    state_ = State::Asked;
    analyzer_running_ = false;
    changes_seen_ = changes_seen;
    channel_count_ = channel_count;
    changed_.notify_all();
    if (sending >= smallest_send_that_waits) {
        changed_.wait_for(lock, longest_start_awaited,
                          [this] { return analyzer_running_ || state_ == State::Ended; });
    }
    return true;
}

void CaptureAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || state_ == State::Asked; });
        if (ending_) {
            return;
        }
        state_ = State::Capturing;
        const std::uint64_t changes_seen = changes_seen_;
        lock.unlock();
        auto outcome = device_.acquire_ahead(changes_seen, [this] {
            {
                std::lock_guard running(mutex_);
                analyzer_running_ = true;
            }
            changed_.notify_all();
        });
        lock.lock();
        outcome_ = std::move(outcome);
        state_ = State::Ended;
        changed_.notify_all();
    }
}

void CaptureAhead::await_end(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return state_ == State::Ended; });
}

void CaptureAhead::give_up() {
    std::unique_lock lock(mutex_);
    if (state_ == State::Capturing || state_ == State::Ended) {
        lock.unlock();
        device_.abandon_capture_ahead();
        lock.lock();
        await_end(lock);
    }
    // One asked for but not yet begun never reaches the device.
    state_ = State::Idle;
    outcome_.reset();
}

bool CaptureAhead::still_current(std::uint16_t channel_count) const {
    return device_.changes() == changes_seen_ && channel_count == channel_count_;
}

std::optional<Result<Capture>> CaptureAhead::take(std::uint16_t channel_count) {
    std::unique_lock lock(mutex_);
    if (state_ == State::Idle) {
        return std::nullopt;
    }
    if (!still_current(channel_count)) {
        lock.unlock();
        give_up();
        return std::nullopt;
    }
    if (state_ != State::Ended) {
        await_end(lock);
    }
    auto outcome = std::move(outcome_);
    outcome_.reset();
    state_ = State::Idle;
    if (!outcome) {
        return std::nullopt;
    }
    // Any stop before the wait has made it stale above, so this one came
    // while the request waited: the stop ends what it waits for.
    if (*outcome && outcome->value().stopped) {
        return outcome;
    }
    // Another change during the wait has ended the capture; one after its
    // end has made it stale all the same.
    if (!still_current(channel_count) || (*outcome && outcome->value().stale)) {
        return std::nullopt;
    }
    return outcome;
}

}  // namespace morvane_common
