#include "bulk_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace vexlo_emu {
namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();
// Unused link time is kept only this long, so a URB submitted late is not
// filled faster than the link allows.
constexpr double kLinkBurstSeconds = 0.001;
constexpr double kMinLinkBurstBytes = 64 * 1024;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

BulkEndpoint::BulkEndpoint(Settings settings, CompletionSink on_complete, std::function<void()> on_unplug)
    : settings_(settings), on_complete_(std::move(on_complete)), on_unplug_(std::move(on_unplug)) {}

void BulkEndpoint::start(std::shared_ptr<const SampleStream> stream, double sample_bytes_per_s,
                         Clock::time_point now) {
    advance(now);
    // The previous run's data ends where it stands; its held bytes are gone.
    end_partial_head(now);
    stream_ = std::move(stream);
    running_ = true;
    produce_bytes_per_s_ = settings_.paced ? sample_bytes_per_s : 0;
    fifo_ = 0;
    link_credit_ = 0;
    held_after_stop_ = 0;
    next_offset_ = 0;
    last_ = now;
    if (pending_.empty()) {
        went_idle(now);
    }
    advance(now);
}

void BulkEndpoint::stop(Clock::time_point now) {
    advance(now);
    if (running_) {
        running_ = false;
        held_after_stop_ = static_cast<std::uint64_t>(fifo_);
    }
    fifo_ = 0;
    link_credit_ = 0;
    last_ = now;
    if (held_after_stop_ == 0) {
        // Nothing left to send: a zero-length packet ends the transfer.
        end_partial_head(now);
    }
    advance(now);
}

void BulkEndpoint::reset(Clock::time_point now) {
    advance(now);
    running_ = false;
    fifo_ = 0;
    link_credit_ = 0;
    held_after_stop_ = 0;
    last_ = now;
}

void BulkEndpoint::end_partial_head(Clock::time_point now) {
    if (pending_.empty() || pending_.front()->filled == 0) {
        return;
    }
    BulkUrb& head = *pending_.front();
    pending_.pop_front();
    complete(head, 0);
    if (pending_.empty()) {
        went_idle(now);
    }
}

void BulkEndpoint::submit(BulkUrb& urb, Clock::time_point now) {
    advance(now);
    if (unplugged_) {
        complete(urb, -ENODEV);
        return;
    }
    if (halted_) {
        complete(urb, -EPIPE);
        return;
    }
    pending_.push_back(&urb);
    advance(now);
}

bool BulkEndpoint::remove(BulkUrb& urb, Clock::time_point now) {
    advance(now);
    const auto it = std::ranges::find(pending_, &urb);
    if (it == pending_.end()) {
        return false;
    }
    pending_.erase(it);
    if (pending_.empty()) {
        went_idle(now);
    }
    return true;
}

void BulkEndpoint::begin_host_request() {
    ++host_requests_;
}

void BulkEndpoint::end_host_request(Clock::time_point now) {
    if (--host_requests_ == 0 && pending_.empty()) {
        // The idle time starts later, the FIFO's content at its start stays.
        idle_since_ = std::max(idle_since_, now);
    }
}

void BulkEndpoint::went_idle(Clock::time_point when) {
    idle_since_ = when;
    fifo_when_idle_ = fifo_;
}

void BulkEndpoint::complete(BulkUrb& urb, int status) {
    urb.status = status;
    on_complete_(urb);
}

std::optional<std::uint64_t> BulkEndpoint::fault_room() const {
    std::optional<std::uint64_t> room;
    for (const auto& limit : {settings_.stall_after_bytes, settings_.unplug_after_bytes}) {
        if (limit) {
            const std::uint64_t left = *limit > total_moved_ ? *limit - total_moved_ : 0;
            room = room ? std::min(*room, left) : left;
        }
    }
    return room;
}

bool BulkEndpoint::check_faults() {
    if (settings_.unplug_after_bytes && total_moved_ >= *settings_.unplug_after_bytes) {
        settings_.unplug_after_bytes.reset();
        unplugged_ = true;
        running_ = false;
        held_after_stop_ = 0;
        while (!pending_.empty()) {
            BulkUrb& urb = *pending_.front();
            pending_.pop_front();
            complete(urb, -ENODEV);
        }
        on_unplug_();
        return true;
    }
    if (settings_.stall_after_bytes && total_moved_ >= *settings_.stall_after_bytes) {
        settings_.stall_after_bytes.reset();
        halted_ = true;
        while (!pending_.empty()) {
            BulkUrb& urb = *pending_.front();
            pending_.pop_front();
            complete(urb, -EPIPE);
        }
        return true;
    }
    return unplugged_;
}

// Moves up to budget bytes into the pending URBs. Only the end of the data
// makes a short packet, which completes the URB it lands in; a fault cuts
// the stream at its byte, and the URB it cuts ends with the fault's status.
void BulkEndpoint::fill(std::uint64_t budget, bool end_of_data) {
    bool cut = false;
    if (const auto room = fault_room(); room && *room <= budget) {
        budget = *room;
        cut = true;
    }
    while (!pending_.empty() && !halted_) {
        BulkUrb& urb = *pending_.front();
        if (urb.filled == 0) {
            urb.stream = stream_;
            urb.stream_offset = next_offset_;
        }
        const std::uint64_t space = urb.length - urb.filled;
        std::uint64_t n = std::min(space, budget);
        if (n < space && !end_of_data && !cut) {
            n -= n % settings_.packet_bytes;
        }
        urb.filled += static_cast<std::uint32_t>(n);
        next_offset_ += n;
        total_moved_ += n;
        budget -= n;
        const bool ended_short = end_of_data && budget == 0 && urb.filled > 0;
        if (urb.filled < urb.length && !ended_short) {
            break;
        }
        pending_.pop_front();
        complete(urb, 0);
        if (budget == 0) {
            break;
        }
    }
    check_faults();
}

void BulkEndpoint::advance(Clock::time_point now) {
    if (check_faults()) {
        return;
    }
    if (!running_) {
        move_held(now);
        return;
    }
    Clock::time_point until = now;
    bool stop_now = false;
    if (settings_.stop_when_idle && pending_.empty() && host_requests_ == 0 && idle_since_ + *settings_.stop_when_idle <= now) {
        until = std::max(last_, idle_since_ + *settings_.stop_when_idle);
        stop_now = true;
    }
    const double dt = until > last_ ? seconds(until - last_) : 0.0;
    const double cap = static_cast<double>(settings_.fifo_bytes);
    const double available = produce_bytes_per_s_ > 0 ? fifo_ + produce_bytes_per_s_ * dt : kUnlimited;
    const double link_rate = settings_.link_bytes_per_s > 0 ? settings_.link_bytes_per_s : kUnlimited;
    const double link = link_credit_ + link_rate * dt;
    const double budget = std::min(available, link);
    const std::uint64_t before = next_offset_;
    if (!halted_) {
        const double whole = std::floor(budget + 1e-6);
        fill(whole >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(whole), false);
    }
    const auto moved = static_cast<double>(next_offset_ - before);
    fifo_ = std::min(available - moved, cap);
    if (std::isfinite(link)) {
        link_credit_ = std::min(link - moved, std::max(link_rate * kLinkBurstSeconds, kMinLinkBurstBytes));
    }
    if (pending_.empty() && moved > 0) {
        went_idle(until);
    }
    last_ = until;
    if (stop_now) {
        running_ = false;
        // A Lite stops holding what it held when its last read ended plus
        // the stop delay's samples. The emulator's own work after that read
        // delays its idle time, as it would delay nothing on real hardware,
        // so what it sampled meanwhile is not held on top.
        if (produce_bytes_per_s_ > 0) {
            fifo_ = std::min(fifo_, fifo_when_idle_ + produce_bytes_per_s_ * seconds(*settings_.stop_when_idle));
        }
        held_after_stop_ = static_cast<std::uint64_t>(fifo_);
        fifo_ = 0;
        last_ = now;
    }
}

// What a stopped device still holds goes out over the same link as the
// stream did, so reading it takes as long as the link needs for it.
void BulkEndpoint::move_held(Clock::time_point now) {
    const double dt = now > last_ ? seconds(now - last_) : 0.0;
    last_ = now;
    const double link_rate = settings_.link_bytes_per_s > 0 ? settings_.link_bytes_per_s : kUnlimited;
    const double link = std::isfinite(link_rate) ? link_credit_ + link_rate * dt : kUnlimited;
    if (held_after_stop_ == 0 || pending_.empty() || halted_) {
        if (std::isfinite(link)) {
            link_credit_ = std::min(link, std::max(link_rate * kLinkBurstSeconds, kMinLinkBurstBytes));
        }
        return;
    }
    const double whole = std::floor(link + 1e-6);
    const std::uint64_t budget =
        whole >= static_cast<double>(held_after_stop_) ? held_after_stop_ : static_cast<std::uint64_t>(whole);
    const std::uint64_t before = next_offset_;
    fill(budget, budget == held_after_stop_);
    const std::uint64_t moved = next_offset_ - before;
    held_after_stop_ -= moved;
    if (std::isfinite(link)) {
        link_credit_ = std::min(link - static_cast<double>(moved),
                                std::max(link_rate * kLinkBurstSeconds, kMinLinkBurstBytes));
    }
}

std::optional<Clock::time_point> BulkEndpoint::next_event() const {
    if (unplugged_ || halted_ || pending_.empty()) {
        return std::nullopt;
    }
    const BulkUrb& head = *pending_.front();
    if (!running_) {
        if (held_after_stop_ == 0) {
            return std::nullopt;
        }
        // Due when the head URB is full or the held data has all gone out.
        const double need = std::min<double>(head.length - head.filled, static_cast<double>(held_after_stop_));
        const double wait = settings_.link_bytes_per_s > 0
                                ? std::max(0.0, (need - link_credit_) / settings_.link_bytes_per_s)
                                : 0.0;
        return last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait + 1e-6));
    }
    double need = head.length - head.filled;
    if (const auto room = fault_room()) {
        need = std::min(need, static_cast<double>(*room));
    }
    double wait = 0;
    if (produce_bytes_per_s_ > 0) {
        wait = std::max(wait, (need - fifo_) / produce_bytes_per_s_);
    }
    if (settings_.link_bytes_per_s > 0) {
        wait = std::max(wait, (need - link_credit_) / settings_.link_bytes_per_s);
    }
    return last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait + 1e-6));
}

}  // namespace vexlo_emu
