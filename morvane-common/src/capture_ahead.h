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

namespace morvane_common {

// The next capture of a continuous run, taken while the data thread sends the
// one before it: sending a large waveform then overlaps the acquisition of
// the next instead of adding to it, and a triggered capture samples what
// comes before its trigger, and waits for it, while the client reads and asks
// again. Only the next request may take it, and only while nothing has
// changed since it started; otherwise it is given up. At most one runs at a
// time, and none while the data thread acquires on its own, so the device
// never sees two acquisitions at once.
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

    explicit CaptureAhead(BridgeDevice& device);
    ~CaptureAhead();
    CaptureAhead(const CaptureAhead&) = delete;
    CaptureAhead& operator=(const CaptureAhead&) = delete;

    // Starts acquire_ahead under `changes_seen` for a request expected to
    // come with `channel_count` channels, while a waveform of `sending` bytes
    // is about to be sent; returns when that sending may begin. False, with
    // nothing started, when the thread cannot be had.
    bool start(std::uint64_t changes_seen, std::uint16_t channel_count, std::size_t sending);

    // Waits for the capture started last and hands it over when it is still
    // the one a request with `channel_count` channels would take now: nothing
    // changed since it started, and it ran to its end (a failed one is handed
    // over as the failure). One that a stop ended while the request waited
    // for it is handed over stopped, as the request's own capture would have
    // ended. None when there is none or it has to be given up. Either way no
    // capture ahead is left.
    std::optional<Result<Capture>> take(std::uint16_t channel_count);

    // Ends the capture ahead, if any, and returns once it has left the
    // device.
    void give_up();

    // When the capture taken last started, for the cycle its request reports.
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    enum class State { Idle, Asked, Capturing, Ended };

    void run();
    bool still_current(std::uint16_t channel_count) const;
    // With the lock held: waits until the capture asked for has ended.
    void await_end(std::unique_lock<std::mutex>& lock);

    BridgeDevice& device_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: what the thread is asked to do and has done.
    State state_ = State::Idle;
    bool analyzer_running_ = false;
    bool ending_ = false;
    std::uint64_t changes_seen_ = 0;
    std::uint16_t channel_count_ = 0;
    std::optional<Result<Capture>> outcome_;
    // Data thread only.
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

}  // namespace morvane_common
