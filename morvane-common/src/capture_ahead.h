#pragma once

#include "device.h"
#include "result.h"
#include "types.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace morvane_common {

// The next capture of a free-running instrument, taken on a thread of its own
// while the data thread sends the one before it: sending a large waveform
// then overlaps the acquisition of the next instead of adding to it. Only the
// next request may take it, and only while nothing has changed since it
// started; otherwise it is given up. Giving it up, or destroying it, ends the
// capture on the device and joins its thread.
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

    // Starts acquire_ahead under `changes_seen` for a request expected to
    // come with `channel_count` channels, while a waveform of `sending` bytes
    // is about to be sent; returns when that sending may begin. Null when no
    // thread can be started.
    static std::unique_ptr<CaptureAhead> start(BridgeDevice& device, std::uint64_t changes_seen,
                                               std::uint16_t channel_count, std::size_t sending);

    ~CaptureAhead();
    CaptureAhead(const CaptureAhead&) = delete;
    CaptureAhead& operator=(const CaptureAhead&) = delete;

    // Waits for the capture and hands it over when it is still the one a
    // request with `channel_count` channels would take now: nothing changed
    // since it started, and it ran to its end (a failed one is handed over
    // as the failure). None when it has to be given up.
    std::optional<Result<Capture>> take(std::uint16_t channel_count);

    // When the capture started, for the cycle its request reports.
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    CaptureAhead(BridgeDevice& device, std::uint64_t changes_seen, std::uint16_t channel_count);
    bool still_current(std::uint16_t channel_count) const;

    BridgeDevice& device_;
    const std::uint64_t changes_seen_;
    const std::uint16_t channel_count_;
    const std::chrono::steady_clock::time_point started_;
    // Written by the capture's thread, read once it is joined.
    std::optional<Result<Capture>> outcome_;
    std::mutex mutex_;
    std::condition_variable started_or_ended_;
    bool running_or_ended_ = false;
    std::thread thread_;
};

}  // namespace morvane_common
