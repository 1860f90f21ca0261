#pragma once

// The analyzer's side of bulk-IN endpoint 0x81: produces the run's bytes at
// the sample rate (or as fast as the host takes them when unpaced), holds
// them in the device FIFO while no URB waits, and moves them over a link of
// limited speed, which may stall now and then, into the pending URBs in
// submission order. A full FIFO either drops what is sampled, whole frames
// at a time, until there is room again (the host's stream then jumps ahead,
// and a URB holds a few segments of the stream), or pauses sampling.
//
// As on a real bus, data moves in whole packets of wMaxPacketSize: a URB
// completes when it is full, when the device ends its data with a short
// packet, or with -EOVERFLOW when the device sends a packet that no longer
// fits in it (a URB that is not a whole number of packets; the packet is
// lost); a cancelled URB holds only the whole packets already moved.
// What the FIFO holds when sampling stops goes on to the host's reads,
// which it reaches over the same link, until a reset; a new run's stream
// (which starts with its header) goes in behind it, as a FIFO keeps what it
// sampled until it is read out. Once sampling has stopped and the FIFO is
// empty, the data ends in a short packet, or the device simply stops
// sending and keeps a last partial packet.
// Not thread-safe, but for dropped_bytes(): its owner serialises every call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link_stalls.h"
#include "stream_segment.h"
#include "vexlo_emu/emulator.h"
#include "vexlo_emu/signal.h"

namespace vexlo_emu {

using Clock = std::chrono::steady_clock;

struct BulkUrb {
    std::uint32_t length = 0;
    std::uint32_t filled = 0;
    std::vector<StreamSegment> segments;  // what it holds, filled bytes in all
    int status = 0;
};

class BulkEndpoint {
public:
    // How a device stops by itself once the host stops reading (the Lite's way).
    enum class IdleStop {
        Never,
        AfterDelay,  // once no read has waited for idle_stop_delay
        FifoFull,    // once its FIFO is full while no read waits
    };
    struct Settings {
        std::uint64_t fifo_bytes = 0;
        std::uint32_t packet_bytes = 512;                  // wMaxPacketSize
        bool paced = true;
        double link_bytes_per_s = 0;                      // 0: unlimited
        std::optional<std::uint64_t> stall_seed;          // the link stalls, from this seed
        StopEnd stop_end = StopEnd::None;
        FifoOverflow overflow = FifoOverflow::Lose;
        bool run_empties_fifo = false;                    // a run drops what the FIFO holds
        IdleStop idle_stop = IdleStop::Never;
        Clock::duration idle_stop_delay{};
        std::optional<std::uint64_t> stall_after_bytes;
        std::optional<std::uint64_t> unplug_after_bytes;
    };
    using CompletionSink = std::function<void(BulkUrb&)>;

    BulkEndpoint(Settings settings, CompletionSink on_complete, std::function<void()> on_unplug);

    // A new run: its stream goes into the FIFO behind what it still holds
    // (or in its place, with run_empties_fifo).
    void start(std::shared_ptr<const SampleStream> stream, double sample_bytes_per_s, Clock::time_point now);
    // Sampling stops; the FIFO's bytes go on to the host's reads, ended as
    // the settings' stop_end says.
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
    std::optional<Clock::time_point> next_event();

    // Sampled bytes a full FIFO dropped since the device appeared; safe from any thread.
    std::uint64_t dropped_bytes() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // Consecutive bytes of one run's stream in the FIFO.
    struct Held {
        std::shared_ptr<const SampleStream> stream;
        std::uint64_t offset;
        std::uint64_t length;
    };

    void complete(BulkUrb& urb, int status);
    void finish_head(int status);
    std::uint64_t fill(std::uint64_t budget, bool end_of_data);
    void end_partial_head(Clock::time_point now);
    void move_held(Clock::time_point now);
    bool check_faults();
    std::optional<std::uint64_t> fault_room() const;
    void went_idle(Clock::time_point when);
    std::optional<Clock::time_point> idle_stop_time() const;
    void stop_by_itself(Clock::time_point now);

    void sample_until(std::uint64_t end);
    void keep_within_fifo();
    void drop_newest(std::uint64_t bytes);
    void empty_fifo();
    template <class Sink>
    void take(std::uint64_t bytes, Sink&& sink);
    void move_into(BulkUrb& urb, std::uint64_t bytes);
    std::uint64_t whole_frames(double bytes) const;
    std::uint64_t frames_covering(std::uint64_t bytes) const;
    std::uint64_t pending_need() const;

    double link_until(Clock::time_point until);
    void spend_link(double link, std::uint64_t moved);
    Clock::time_point link_ready(double need);

    Settings settings_;
    CompletionSink on_complete_;
    std::function<void()> on_unplug_;
    std::optional<LinkStalls> stalls_;

    std::deque<BulkUrb*> pending_;
    std::shared_ptr<const SampleStream> stream_;
    bool running_ = false;
    bool halted_ = false;
    bool unplugged_ = false;
    double produce_bytes_per_s_ = 0;  // 0 with running_: unpaced
    std::uint64_t frame_bytes_ = 1;   // one sample of all channels, or the byte that packs several
    // The FIFO: stream bytes, oldest first, of this run and of earlier ones
    // not yet read; with gaps where it overflowed.
    std::deque<Held> fifo_;
    std::uint64_t fifo_bytes_ = 0;
    double sampled_ = 0;              // stream offset that sampling has reached
    std::uint64_t sampled_end_ = 0;   // its whole frames: where the next sampled byte goes
    std::uint64_t fifo_when_idle_ = 0;  // what the FIFO held when the last read ended
    double link_credit_ = 0;
    std::uint64_t total_moved_ = 0;   // since the device appeared, for the byte-count faults
    std::atomic<std::uint64_t> dropped_{0};
    unsigned host_requests_ = 0;
    Clock::time_point last_{};
    Clock::time_point idle_since_{};
};

}  // namespace vexlo_emu
