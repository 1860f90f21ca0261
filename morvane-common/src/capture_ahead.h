#pragma once

#include "device.h"
#include "result.h"
#include "types.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace morvane_common {

// A capture taken on a thread of its own while the data thread answers
// requests: the next capture of a continuous run, taken while the data
// thread sends the one before it, and a capture that waits for its trigger,
// which a request waits for only so long.
//
// Ahead: sending a large waveform overlaps the acquisition of the next
// instead of adding to it, and a triggered capture samples what comes before
// its trigger, and waits for it, while the client reads and asks again. Only
// the next request may take it, only while nothing has changed since it
// started, and only while it is fresh: a capture that ended before the
// request came is what the probe saw then, not now.
//
// For a request: a capture whose trigger has not come by the request's
// deadline stays armed here while the request is answered empty, and is
// what the following requests wait for until it has triggered, as long as
// nothing changes; the client polls meanwhile and can change its settings.
//
// At most one runs at a time, and none while the data thread acquires on its
// own, so the device never sees two acquisitions at once.
//
// The captures run on one thread, started with the first of them and kept,
// idle in between, until this object is destroyed: a thread per capture
// costs a start and a join each time. Destroying it ends the capture in
// progress on the device and joins the thread.
class CaptureAhead {
public:
    // A capture ahead holds a second waveform while one is being sent, so it
    // is taken only up to this size: at 16 channels, 32 M samples (160 ms at
    // 200 MHz, sent in about 20 ms). Beyond that, sending stays a small share
    // of each capture (loopback carries about 3 GB/s, the analyzer fills at
    // most 400 MB/s), while a second buffer of 100 M samples would double the
    // memory of the largest captures.
    static constexpr std::size_t largest_capture = std::size_t{64} << 20;

    // Sending a large waveform takes both cores of a small machine for a
    // while (the copy into the socket, and the client's copy out of it),
    // which would slow the next capture's start, a string of round trips to
    // the analyzer, by as much. Sending one of at least this size waits for
    // that start, up to longest_start_awaited, and then overlaps the
    // streaming, where the analyzer sets the pace; a smaller one (well under
    // a millisecond on loopback) goes out at once.
    static constexpr std::size_t smallest_send_that_waits = std::size_t{1} << 20;
    static constexpr std::chrono::milliseconds longest_start_awaited{50};

    // A capture ahead that ended before its request came is delivered only
    // this long after the time its samples span.
    static constexpr std::chrono::milliseconds freshness_margin{5};

    // No capture for the request to take: none runs, or the one that ran
    // has to be given up (changed since, or stale). The request takes its own.
    struct NoCapture {};
    // The capture's trigger has not come by the request's deadline: it stays
    // armed, and the request is answered empty.
    struct StillWaiting {};
    using Taken = std::variant<NoCapture, StillWaiting, Result<Capture>>;

    explicit CaptureAhead(BridgeDevice& device);
    ~CaptureAhead();
    CaptureAhead(const CaptureAhead&) = delete;
    CaptureAhead& operator=(const CaptureAhead&) = delete;

    // Starts acquire_ahead under `changes_seen` for a request expected to
    // come with `channel_count` channels, while a waveform of `sending` bytes
    // is about to be sent; returns when that sending may begin. False, with
    // nothing started, when the thread cannot be had.
    bool start(std::uint64_t changes_seen, std::uint16_t channel_count, std::size_t sending);

    // Starts the capture of a request that has come, under `changes_seen`:
    // one that waits for its trigger, which the request waits for only until
    // its deadline. False, with nothing started, when the thread cannot be
    // had.
    bool start_for_request(std::uint64_t changes_seen, std::uint16_t channel_count);

    // Waits for the capture started last and hands it over when it is still
    // the one a request with `channel_count` channels would take now: nothing
    // changed since it started, it ran to its end (a failed one is handed
    // over as the failure), and, begun ahead of any request, it was fresh
    // when the request came at `asked_at`.
    // One that a stop ended while the request waited for it is handed over
    // stopped, as the request's own capture would have ended. With a
    // deadline, one still running then stays and the request learns that it
    // still waits; otherwise no capture is left.
    Taken take(std::uint16_t channel_count, std::chrono::steady_clock::time_point asked_at,
               std::optional<std::chrono::steady_clock::time_point> deadline);

    // Ends the capture ahead, if any, and returns once it has left the
    // device.
    void give_up();

    // When the capture taken last started, for the cycle its request reports.
    std::chrono::steady_clock::time_point started() const { return started_; }
    // Whether the capture taken last began ahead of any request.
    bool took_ahead() const { return took_ahead_; }

    // How long the analyzer took to start the last capture that got that far
    // (a guess before the first): what a capture costs besides its samples.
    std::chrono::nanoseconds start_cost() const;

private:
    enum class State { Idle, Asked, Capturing, Ended };

    bool ask(std::uint64_t changes_seen, std::uint16_t channel_count, bool for_request);
    void run();
    bool still_current(std::uint16_t channel_count) const;
    // With the lock held: whether an ended capture, begun ahead of any
    // request, was too old to be delivered to a request that came at
    // `asked_at`.
    bool too_old(std::chrono::steady_clock::time_point asked_at) const;
    // With the lock held: hands the ended capture over, or gives it up.
    Taken hand_over(std::unique_lock<std::mutex>& lock, std::uint16_t channel_count,
                    std::chrono::steady_clock::time_point asked_at);
    // With the lock held: waits until the capture asked for has ended.
    void await_end(std::unique_lock<std::mutex>& lock);

    BridgeDevice& device_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: what the thread is asked to do and has done.
    State state_ = State::Idle;
    bool analyzer_running_ = false;
    bool ending_ = false;
    // A request has waited for this capture: it is the client's armed
    // capture, delivered once triggered however long that took.
    bool claimed_ = false;
    bool began_ahead_ = false;
    std::uint64_t changes_seen_ = 0;
    std::uint16_t channel_count_ = 0;
    std::optional<Result<Capture>> outcome_;
    std::chrono::steady_clock::time_point asked_at_;
    std::chrono::steady_clock::time_point ended_at_;
    std::chrono::nanoseconds start_cost_{std::chrono::milliseconds(10)};
    // Data thread only.
    std::chrono::steady_clock::time_point started_;
    bool took_ahead_ = false;
    std::thread thread_;
};

}  // namespace morvane_common
