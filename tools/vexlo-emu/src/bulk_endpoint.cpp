#include "bulk_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "vexlo_emu/wire.h"

namespace vexlo_emu {
namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Unused link time is kept only this long, so a URB submitted late is not
// filled faster than the link allows.
constexpr double kLinkBurstSeconds = 0.001;
constexpr double kMinLinkBurstBytes = 64 * 1024;
// A URB holds one segment of the stream unless its FIFO overflowed or a new
// run followed the last in it: room for a few without growing.
constexpr std::size_t kSegmentsReserved = 4;

// Frames of at most two bytes then start on even stream offsets.
static_assert(wire::kStreamHeaderBytes % 2 == 0);

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Clock::duration duration_of(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The whole bytes of an amount, which may be unlimited.
std::uint64_t whole(double bytes) {
    const double floored = std::floor(bytes + 1e-6);
    if (floored >= 1.8e19) {
        return kNoLimit;
    }
    return floored > 0 ? static_cast<std::uint64_t>(floored) : 0;
}

}  // namespace

BulkEndpoint::BulkEndpoint(Settings settings, CompletionSink on_complete, std::function<void()> on_unplug)
    : settings_(settings), on_complete_(std::move(on_complete)), on_unplug_(std::move(on_unplug)) {
    if (settings_.stall_seed) {
        stalls_.emplace(*settings_.stall_seed, Clock::now());
    }
}

void BulkEndpoint::start(std::shared_ptr<const SampleStream> stream, double sample_bytes_per_s,
                         Clock::time_point now) {
    advance(now);
    // What the FIFO still holds goes out first, the new run's bytes behind
    // it in the same packets, unless runs empty it. A device that ends its
    // data ends it where it stands once it has sent all of it.
    if (settings_.run_empties_fifo) {
        empty_fifo();
    }
    if (settings_.stop_end == StopEnd::Short && fifo_bytes_ == 0) {
        end_partial_head(now);
    }
    stream_ = std::move(stream);
    running_ = true;
    produce_bytes_per_s_ = settings_.paced ? sample_bytes_per_s : 0;
    frame_bytes_ = std::max(1u, stream_->channels() / 8);
    sampled_ = 0;
    sampled_end_ = 0;
    link_credit_ = 0;
    last_ = now;
    if (pending_.empty()) {
        went_idle(now);
    }
    advance(now);
}

void BulkEndpoint::stop(Clock::time_point now) {
    advance(now);
    running_ = false;
    link_credit_ = 0;
    if (fifo_bytes_ == 0 && settings_.stop_end == StopEnd::Short) {
        // Nothing left to send: a zero-length packet ends the transfer.
        end_partial_head(now);
    }
    advance(now);
}

void BulkEndpoint::reset(Clock::time_point now) {
    advance(now);
    running_ = false;
    empty_fifo();
    link_credit_ = 0;
    last_ = now;
}

void BulkEndpoint::end_partial_head(Clock::time_point now) {
    if (pending_.empty() || pending_.front()->filled == 0) {
        return;
    }
    finish_head(0);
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
    urb.segments.reserve(kSegmentsReserved);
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
    fifo_when_idle_ = fifo_bytes_;
}

void BulkEndpoint::complete(BulkUrb& urb, int status) {
    urb.status = status;
    on_complete_(urb);
}

void BulkEndpoint::finish_head(int status) {
    BulkUrb& urb = *pending_.front();
    pending_.pop_front();
    complete(urb, status);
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
        empty_fifo();
        while (!pending_.empty()) {
            finish_head(-ENODEV);
        }
        on_unplug_();
        return true;
    }
    if (settings_.stall_after_bytes && total_moved_ >= *settings_.stall_after_bytes) {
        settings_.stall_after_bytes.reset();
        halted_ = true;
        while (!pending_.empty()) {
            finish_head(-EPIPE);
        }
        return true;
    }
    return unplugged_;
}

void BulkEndpoint::sample_until(std::uint64_t end) {
    if (end <= sampled_end_) {
        return;
    }
    const std::uint64_t n = end - sampled_end_;
    Held* newest = fifo_.empty() ? nullptr : &fifo_.back();
    if (newest != nullptr && newest->stream == stream_ && newest->offset + newest->length == sampled_end_) {
        newest->length += n;
    } else {
        fifo_.push_back({stream_, sampled_end_, n});
    }
    fifo_bytes_ += n;
    sampled_end_ = end;
}

// What a full FIFO cannot take is dropped, or was never sampled because
// sampling paused (as always unpaced, where the samples wait for the host).
void BulkEndpoint::keep_within_fifo() {
    if (fifo_bytes_ <= settings_.fifo_bytes) {
        return;
    }
    const std::uint64_t excess = frames_covering(fifo_bytes_ - settings_.fifo_bytes);
    drop_newest(excess);
    if (settings_.overflow == FifoOverflow::Lose && produce_bytes_per_s_ > 0) {
        dropped_.fetch_add(excess, std::memory_order_relaxed);
    } else {
        sampled_end_ -= excess;
        sampled_ = static_cast<double>(sampled_end_);
    }
}

void BulkEndpoint::drop_newest(std::uint64_t bytes) {
    while (bytes > 0 && !fifo_.empty()) {
        Held& newest = fifo_.back();
        const std::uint64_t n = std::min(bytes, newest.length);
        newest.length -= n;
        fifo_bytes_ -= n;
        bytes -= n;
        if (newest.length == 0) {
            fifo_.pop_back();
        }
    }
}

void BulkEndpoint::empty_fifo() {
    fifo_.clear();
    fifo_bytes_ = 0;
}

// Takes up to `bytes` of the FIFO's oldest bytes, handing each run of
// consecutive stream bytes to sink(stream, offset, length).
template <class Sink>
void BulkEndpoint::take(std::uint64_t bytes, Sink&& sink) {
    while (bytes > 0 && !fifo_.empty()) {
        Held& oldest = fifo_.front();
        const std::uint64_t n = std::min(bytes, oldest.length);
        sink(oldest.stream, oldest.offset, n);
        oldest.offset += n;
        oldest.length -= n;
        fifo_bytes_ -= n;
        bytes -= n;
        if (oldest.length == 0) {
            fifo_.pop_front();
        }
    }
}

void BulkEndpoint::move_into(BulkUrb& urb, std::uint64_t bytes) {
    take(bytes, [&](const std::shared_ptr<const SampleStream>& stream, std::uint64_t offset, std::uint64_t n) {
        if (!urb.segments.empty()) {
            StreamSegment& last = urb.segments.back();
            if (last.stream == stream && last.offset + last.length == offset) {
                last.length += n;
                urb.filled += static_cast<std::uint32_t>(n);
                return;
            }
        }
        urb.segments.push_back({stream, offset, n});
        urb.filled += static_cast<std::uint32_t>(n);
    });
    total_moved_ += bytes;
}

std::uint64_t BulkEndpoint::whole_frames(double offset) const {
    return whole(offset) / frame_bytes_ * frame_bytes_;
}

std::uint64_t BulkEndpoint::frames_covering(std::uint64_t bytes) const {
    return (bytes + frame_bytes_ - 1) / frame_bytes_ * frame_bytes_;
}

// What the pending URBs take at most: a URB that is not a whole number of
// packets ends with one packet more than fits.
std::uint64_t BulkEndpoint::pending_need() const {
    const std::uint64_t packet = settings_.packet_bytes;
    std::uint64_t need = 0;
    for (const BulkUrb* urb : pending_) {
        need += (urb->length - urb->filled + packet - 1) / packet * packet;
    }
    return need;
}

// Moves up to budget bytes of the FIFO (which holds at least that many) into
// the pending URBs, in whole packets. Only the end of the data makes a short
// packet, which completes the URB it lands in; a packet larger than what is
// left of a URB ends it with -EOVERFLOW. A fault cuts the stream at its byte,
// and the URB it cuts ends with the fault's status. Returns the bytes sent.
std::uint64_t BulkEndpoint::fill(std::uint64_t budget, bool end_of_data) {
    bool cut = false;
    if (const auto room = fault_room(); room && *room <= budget) {
        budget = *room;
        cut = true;
    }
    const std::uint64_t packet = settings_.packet_bytes;
    std::uint64_t sent = 0;
    while (!pending_.empty() && !halted_) {
        BulkUrb& urb = *pending_.front();
        const std::uint64_t space = urb.length - urb.filled;
        std::uint64_t n = std::min(space, budget);
        if (!cut) {
            n -= n % packet;
        }
        move_into(urb, n);
        budget -= n;
        sent += n;
        const std::uint64_t left = space - n;
        if (left == 0) {
            finish_head(0);
            continue;
        }
        if (cut || (budget < packet && !end_of_data)) {
            break;
        }
        // The device's next packet: a whole one, or at the end of its data
        // what is left, maybe nothing.
        const std::uint64_t next = std::min<std::uint64_t>(budget, packet);
        if (next > left) {
            // Babble: the URB ends with the packets before this one, which is lost.
            take(next, [](const auto&, std::uint64_t, std::uint64_t) {});
            total_moved_ += next;
            budget -= next;
            sent += next;
            finish_head(-EOVERFLOW);
            continue;
        }
        if (next == 0 && urb.filled == 0) {
            break;
        }
        move_into(urb, next);
        sent += next;
        finish_head(0);
        break;
    }
    check_faults();
    return sent;
}

double BulkEndpoint::link_until(Clock::time_point until) {
    if (settings_.link_bytes_per_s <= 0) {
        return kUnlimited;
    }
    if (until <= last_) {
        return link_credit_;
    }
    const Clock::duration up = stalls_ ? stalls_->up_time(last_, until) : until - last_;
    return link_credit_ + settings_.link_bytes_per_s * seconds(up);
}

void BulkEndpoint::spend_link(double link, std::uint64_t moved) {
    if (std::isfinite(link)) {
        link_credit_ = std::min(link - static_cast<double>(moved),
                                std::max(settings_.link_bytes_per_s * kLinkBurstSeconds, kMinLinkBurstBytes));
    }
}

// When the link will have had time for `need` bytes since last_.
Clock::time_point BulkEndpoint::link_ready(double need) {
    if (settings_.link_bytes_per_s <= 0) {
        return last_;
    }
    const Clock::duration up = duration_of(std::max(0.0, (need - link_credit_) / settings_.link_bytes_per_s));
    return stalls_ ? stalls_->after_up_time(last_, up) : last_ + up;
}

std::optional<Clock::time_point> BulkEndpoint::idle_stop_time() const {
    if (!pending_.empty() || host_requests_ > 0) {
        return std::nullopt;
    }
    switch (settings_.idle_stop) {
    case IdleStop::Never:
        break;
    case IdleStop::AfterDelay:
        return idle_since_ + settings_.idle_stop_delay;
    case IdleStop::FifoFull: {
        if (produce_bytes_per_s_ <= 0) {
            return last_;
        }
        const std::uint64_t room = settings_.fifo_bytes - std::min(fifo_bytes_, settings_.fifo_bytes);
        return last_ + duration_of(static_cast<double>(room) / produce_bytes_per_s_);
    }
    }
    return std::nullopt;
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
    const auto stop_at = idle_stop_time();
    const bool stop_now = stop_at && *stop_at <= now;
    if (stop_now) {
        until = std::max(last_, *stop_at);
    }
    const double link = link_until(until);
    const std::uint64_t link_bytes = whole(link);
    if (produce_bytes_per_s_ > 0) {
        if (until > last_) {
            sampled_ += produce_bytes_per_s_ * seconds(until - last_);
        }
        sample_until(whole_frames(sampled_));
    } else {
        // Unpaced: the FIFO stays full, and what the URBs take is there at once.
        sample_until(sampled_end_ + (settings_.fifo_bytes - std::min(fifo_bytes_, settings_.fifo_bytes)) +
                     std::min(link_bytes, pending_need()));
    }
    const std::uint64_t moved = halted_ ? 0 : fill(std::min(fifo_bytes_, link_bytes), false);
    keep_within_fifo();
    spend_link(link, moved);
    if (pending_.empty() && moved > 0) {
        went_idle(until);
    }
    last_ = std::max(last_, until);
    if (stop_now && running_) {
        stop_by_itself(now);
    }
}

void BulkEndpoint::stop_by_itself(Clock::time_point now) {
    running_ = false;
    if (settings_.idle_stop == IdleStop::FifoFull) {
        // It stops as its FIFO fills up: what it holds is a full FIFO.
        sample_until(sampled_end_ + (settings_.fifo_bytes - std::min(fifo_bytes_, settings_.fifo_bytes)));
    } else if (produce_bytes_per_s_ > 0) {
        // A Lite stops holding what it held when its last read ended plus
        // the stop delay's samples. The emulator's own work after that read
        // delays its idle time, as it would delay nothing on real hardware,
        // so what it sampled meanwhile is not held on top.
        const std::uint64_t keep =
            fifo_when_idle_ + whole(produce_bytes_per_s_ * seconds(settings_.idle_stop_delay));
        if (fifo_bytes_ > keep) {
            drop_newest(frames_covering(fifo_bytes_ - keep));
        }
    }
    last_ = now;
}

// What a stopped device still holds goes out over the same link as the
// stream did, so reading it takes as long as the link needs for it.
void BulkEndpoint::move_held(Clock::time_point now) {
    const double link = link_until(now);
    std::uint64_t moved = 0;
    if (fifo_bytes_ > 0 && !pending_.empty() && !halted_) {
        const std::uint64_t budget = std::min(fifo_bytes_, whole(link));
        moved = fill(budget, settings_.stop_end == StopEnd::Short && budget == fifo_bytes_);
    }
    spend_link(link, moved);
    last_ = std::max(last_, now);
}

std::optional<Clock::time_point> BulkEndpoint::next_event() {
    if (unplugged_ || halted_ || pending_.empty()) {
        return std::nullopt;
    }
    const BulkUrb& head = *pending_.front();
    const std::uint64_t packet = settings_.packet_bytes;
    // Due when it is full, or when a packet that no longer fits in it comes.
    double need = static_cast<double>((head.length - head.filled + packet - 1) / packet * packet);
    if (const auto room = fault_room()) {
        need = std::min(need, static_cast<double>(*room));
    }
    constexpr auto slack = std::chrono::microseconds(1);
    if (!running_) {
        // Due when the held data, which ends the URB, has all gone out.
        const bool ends_short = settings_.stop_end == StopEnd::Short;
        const std::uint64_t sendable = ends_short ? fifo_bytes_ : fifo_bytes_ - fifo_bytes_ % packet;
        if (sendable == 0 || (!ends_short && static_cast<double>(sendable) < need)) {
            return std::nullopt;
        }
        return link_ready(std::min(need, static_cast<double>(sendable))) + slack;
    }
    Clock::time_point at = link_ready(need);
    if (produce_bytes_per_s_ > 0) {
        at = std::max(at, last_ + duration_of(std::max(0.0, (need - static_cast<double>(fifo_bytes_)) /
                                                                produce_bytes_per_s_)));
    }
    return at + slack;
}

}  // namespace vexlo_emu
