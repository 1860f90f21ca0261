/*
 * Runs one acquisition at a time on a worker thread that starts on first use and hands the result
 * to the data thread. ask ends any earlier capture through give_up and marks the state Asked. run
 * picks that up, calls acquire_ahead with the lock released, and records the outcome as Ended.
 * take waits for that end, up to an optional deadline, and hand_over checks that the capture is
 * still current and fresh before passing it on. Both threads change shared state only under
 * mutex_, and changed_ signals each step.
 */
#include "capture_ahead.h"

#include <system_error>

namespace morvane_common {

CaptureAhead::CaptureAhead(BridgeDevice& device) : device_(device) {}

// give_up runs first, so the device has left the capture and the thread is back in its wait before
// it is told to end.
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

bool CaptureAhead::ask(std::uint64_t changes_seen, std::uint16_t channel_count, bool for_request) {
    // Ending any earlier capture here keeps at most one on the device at a time.
    give_up();
    if (!thread_.joinable()) {
        try {
            // The thread is created on the first call only and kept for the object's lifetime; if
            // creation throws, nothing is asked.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    started_ = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    state_ = State::Asked;
    analyzer_running_ = false;
    // A request's own capture counts as claimed from the start, so too_old never turns it away,
    // however long its trigger takes.
    claimed_ = for_request;
    began_ahead_ = !for_request;
    changes_seen_ = changes_seen;
    channel_count_ = channel_count;
    asked_at_ = started_;
    changed_.notify_all();
    return true;
}

bool CaptureAhead::start(std::uint64_t changes_seen, std::uint16_t channel_count, std::size_t sending) {
    if (!ask(changes_seen, channel_count, false)) {
        return false;
    }
    // Only large sends wait for the analyzer's start, and for at most 50 ms; a capture that ends
    // without starting also ends the wait, through State::Ended.
    if (sending >= smallest_send_that_waits) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, longest_start_awaited,
                          [this] { return analyzer_running_ || state_ == State::Ended; });
    }
    return true;
}

bool CaptureAhead::start_for_request(std::uint64_t changes_seen, std::uint16_t channel_count) {
    return ask(changes_seen, channel_count, true);
}

void CaptureAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // If give_up has reset an Asked state to Idle before this wakes, that capture is never
        // picked up.
        changed_.wait(lock, [this] { return ending_ || state_ == State::Asked; });
        if (ending_) {
            return;
        }
        state_ = State::Capturing;
        const std::uint64_t changes_seen = changes_seen_;
        // The lock is released for the whole acquisition, so take and give_up can inspect the
        // state and abandon the capture meanwhile.
        lock.unlock();
        auto outcome = device_.acquire_ahead(changes_seen, [this] {
            {
                std::lock_guard running(mutex_);
                analyzer_running_ = true;
                // Measured from ask, so the cost includes the wait for this thread to pick the
                // capture up.
                start_cost_ = std::chrono::steady_clock::now() - asked_at_;
            }
            changed_.notify_all();
        });
        lock.lock();
        outcome_ = std::move(outcome);
        ended_at_ = std::chrono::steady_clock::now();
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
        // Called without the lock, because the worker needs the lock to record the outcome that
        // await_end waits for.
        device_.abandon_capture_ahead();
        lock.lock();
        await_end(lock);
    }
    // One asked for but not yet begun never reaches the device.
    state_ = State::Idle;
    outcome_.reset();
}

std::chrono::nanoseconds CaptureAhead::start_cost() const {
    std::lock_guard lock(mutex_);
    return start_cost_;
}

bool CaptureAhead::still_current(std::uint16_t channel_count) const {
    return device_.changes() == changes_seen_ && channel_count == channel_count_;
}

bool CaptureAhead::too_old(std::chrono::steady_clock::time_point asked_at) const {
    // A claimed capture, a missing outcome or a failed capture is never too old.
    if (claimed_ || !outcome_ || !*outcome_) {
        return false;
    }
    const Capture& capture = outcome_->value();
    // A zero rate gives no span to divide by, so such a capture counts as fresh.
    if (capture.rate_hz == 0) {
        return false;
    }
    // For example, 1,000,000 frames at 100 MHz span 10 ms, so with the 5 ms margin, a request that
    // comes more than 15 ms after ended_at_ finds the capture too old.
    const auto span = std::chrono::duration<double>(static_cast<double>(capture.frame_count()) /
                                                    static_cast<double>(capture.rate_hz));
    return asked_at - ended_at_ > span + freshness_margin;
}

CaptureAhead::Taken CaptureAhead::hand_over(std::unique_lock<std::mutex>& lock, std::uint16_t channel_count,
                                            std::chrono::steady_clock::time_point asked_at) {
    // Decided before outcome_ is moved out, because too_old reads it.
    const bool old = too_old(asked_at);
    took_ahead_ = began_ahead_;
    auto outcome = std::move(outcome_);
    outcome_.reset();
    state_ = State::Idle;
    // Unlocked before still_current, which asks the device for its change count.
    lock.unlock();
    if (!outcome) {
        return NoCapture{};
    }
    // Any stop before the wait has made it stale, so this one came while the
    // request waited: the stop ends what it waits for.
    if (*outcome && outcome->value().stopped) {
        return std::move(*outcome);
    }
    // Another change during the wait has ended the capture; one after its
    // end has made it stale all the same.
    if (!still_current(channel_count) || (*outcome && outcome->value().stale) || old) {
        return NoCapture{};
    }
    return std::move(*outcome);
}

CaptureAhead::Taken CaptureAhead::take(std::uint16_t channel_count, std::chrono::steady_clock::time_point asked_at,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Idle means nothing was asked, or the last capture has already been handed over or given up.
    if (state_ == State::Idle) {
        return NoCapture{};
    }
    // A change already made means the capture can never be delivered, so it is abandoned at once
    // instead of waited for.
    if (!still_current(channel_count)) {
        lock.unlock();
        give_up();
        return NoCapture{};
    }
    const auto ended = [this] { return state_ == State::Ended; };
    if (!deadline) {
        await_end(lock);
    } else if (!changed_.wait_until(lock, *deadline, ended)) {
        // Once a request has waited for it, the capture is the client's armed one, and later takes
        // deliver it regardless of freshness.
        claimed_ = true;
        return StillWaiting{};
    }
    return hand_over(lock, channel_count, asked_at);
}

}  // namespace morvane_common
