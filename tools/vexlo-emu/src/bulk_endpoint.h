#pragma once

// The analyzer's side of bulk-IN endpoint 0x81: produces the run's bytes at
// the sample rate (or at once when unpaced), holds them in the device FIFO
// while no URB waits, and moves them over a link of limited speed into the
// pending URBs in submission order. The emulated device never drops samples:
// when its FIFO is full, sampling pauses, so the stream stays checkable.
//
// As on a real bus, data moves in whole packets of wMaxPacketSize: a URB
// completes when it is full or when the device ends its data with a short
// packet, and a cancelled URB holds only the whole packets already moved.
// What the FIFO holds when sampling stops stays there for the host's reads,
// which it reaches over the same link, until a reset or a new run's stream
// (which starts with its header).
// Not thread-safe: its owner serialises every call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "vexlo_emu/signal.h"

namespace vexlo_emu {

using Clock = std::chrono::steady_clock;

struct BulkUrb {
    std::uint32_t length = 0;
    std::uint32_t filled = 0;
    std::shared_ptr<const SampleStream> stream;  // run that produced the bytes
    std::uint64_t stream_offset = 0;            // of the first byte, within that run
    int status = 0;
};

class BulkEndpoint {
public:
    struct Settings {
        std::uint64_t fifo_bytes = 0;
        std::uint32_t packet_bytes = 512;                  // wMaxPacketSize
        bool paced = true;
        double link_bytes_per_s = 0;                      // 0: unlimited
        std::optional<Clock::duration> stop_when_idle;    // the Lite stops once no read waited this long
        std::optional<std::uint64_t> stall_after_bytes;
        std::optional<std::uint64_t> unplug_after_bytes;
    };
    using CompletionSink = std::function<void(BulkUrb&)>;

    BulkEndpoint(Settings settings, CompletionSink on_complete, std::function<void()> on_unplug);

    // A new run: what the FIFO held is dropped, the stream starts afresh.
    void start(std::shared_ptr<const SampleStream> stream, double sample_bytes_per_s, Clock::time_point now);
    // Sampling stops; the FIFO's bytes go on to the host's reads, the last
    // of them in a short packet.
    void stop(Clock::time_point now);
    // Sampling stops and the FIFO is emptied.
    void reset(Clock::time_point now);
    bool running() const { return running_; }

    // Takes a URB into the queue, or completes it at once on a halted endpoint.
    void submit(BulkUrb& urb, Clock::time_point now);
    // Removes a pending URB (which the caller then completes); false if it is not pending.
    bool remove(BulkUrb& urb, Clock::time_point now);
    void clear_halt() { halted_ = false; }
    bool halted() const { return halted_; }
    bool unplugged() const { return unplugged_; }

    // While the device serves a host request (writing a reaped URB's data,
    // say), the host is not idle, however long that takes.
    void begin_host_request();
    void end_host_request(Clock::time_point now);

    void advance(Clock::time_point now);
    // When the head URB will be complete, if anything is due.
    std::optional<Clock::time_point> next_event() const;

private:
    void complete(BulkUrb& urb, int status);
    void fill(std::uint64_t budget, bool end_of_data);
    void end_partial_head(Clock::time_point now);
    void move_held(Clock::time_point now);
    bool check_faults();
    std::optional<std::uint64_t> fault_room() const;
    void went_idle(Clock::time_point when);

    Settings settings_;
    CompletionSink on_complete_;
    std::function<void()> on_unplug_;

    std::deque<BulkUrb*> pending_;
    std::shared_ptr<const SampleStream> stream_;
    bool running_ = false;
    bool halted_ = false;
    bool unplugged_ = false;
    double produce_bytes_per_s_ = 0;  // 0 with running_: unpaced
    double fifo_ = 0;                 // produced, not yet moved; only bytes of stream_
    double fifo_when_idle_ = 0;       // what fifo_ held when the last read ended
    double link_credit_ = 0;
    std::uint64_t held_after_stop_ = 0;  // what a stopped device still holds for the host's reads
    std::uint64_t next_offset_ = 0;      // stream offset of the next byte to move
    std::uint64_t total_moved_ = 0;      // since the device appeared, for the byte-count faults
    unsigned host_requests_ = 0;
    Clock::time_point last_{};
    Clock::time_point idle_since_{};
};

}  // namespace vexlo_emu
