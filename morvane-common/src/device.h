#pragma once

#include "frame_layout.h"
#include "result.h"
#include "types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morvane_common {

// The one instrument the server drives. A single device object is shared by
// the control and data threads of a session, so every operation is safe to
// call from either thread at any time: implementations keep their run flags,
// sequence counter and current rate in atomics and their trigger settings
// behind a lock of their own.
class BridgeDevice {
public:
    virtual ~BridgeDevice() = default;

    // Identity and capabilities; fixed before the first session starts.
    virtual const DeviceInfo& device_info() const = 0;
    virtual const std::vector<std::uint64_t>& sample_rates() const = 0;
    virtual const std::vector<std::uint64_t>& sample_depths() const = 0;
    virtual std::uint16_t analog_channel_count() const = 0;
    virtual std::uint16_t digital_channel_count() const = 0;
    virtual std::uint16_t logic_line_count() const = 0;
    // What each byte of a frame carries, and the channel names it offers.
    virtual const FrameLayout& frame_layout() const = 0;

    // Settings. A refused rate or depth leaves the current value unchanged.
    virtual Status set_rate(std::uint64_t rate_hz) = 0;
    virtual Status set_depth(std::uint64_t depth) = 0;
    virtual std::uint64_t current_rate() const = 0;
    // The depth the next capture takes.
    virtual std::uint64_t current_depth() const = 0;
    // Refuses a name that stands for no line or channel of the frame,
    // leaving the previous source in force.
    virtual Status set_trigger_source(std::string source) = 0;
    // No trigger source: captures are delivered as they come.
    virtual void clear_trigger_source() = 0;
    virtual void set_trigger_level(float level) = 0;
    virtual void set_trigger_edge_dir(TriggerEdgeDir dir) = 0;
    virtual void set_trigger_delay(std::int64_t delay_fs) = 0;
    virtual std::int64_t get_trigger_delay() const = 0;
    // All four trigger settings, copied at one instant.
    virtual TriggerConfig get_trigger_config() const = 0;
    // The voltage threshold of the digital line `line` names, for the
    // captures that start after it. Refuses a name that stands for no
    // digital line of the frame, leaving the threshold in force. A device
    // that has one threshold for all its lines takes the last one set; one
    // whose threshold is fixed takes the call and changes nothing.
    virtual Status set_threshold(const std::string& line, float volts) = 0;

    // Run control.
    virtual void start() = 0;
    virtual void single() = 0;
    virtual void force() = 0;
    // Aborts an acquisition in progress.
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    virtual bool is_armed() const = 0;
    virtual bool is_one_shot() const = 0;
    virtual bool is_forced() const = 0;
    virtual void disarm() = 0;
    virtual void clear_force() = 0;
    // Returns the capture counter and increments it, in one atomic step.
    virtual std::uint32_t next_sequence() = 0;

    // One acquisition of the configured depth at the configured rate, with the
    // trigger located; blocks until complete or aborted by stop or
    // request_shutdown.
    virtual Result<Capture> acquire() = 0;

    // Takes back the storage of a capture that has been answered, for a later
    // capture to fill: memory already in use costs no page faults and no
    // allocation. A device that keeps nothing between captures drops it.
    virtual void recycle(SampleBytes storage) { static_cast<void>(storage); }

    // Counts every change of a setting or of the run state (each setter and
    // run command, the session's end) and every abandoned capture ahead. A
    // capture taken ahead of its request is what that request would have
    // taken only while this count stays as it was when the capture started.
    virtual std::uint64_t changes() const = 0;
    // An acquisition taken ahead of the request that will want it, under the
    // settings and run state in force while changes() is `changes_seen`,
    // waiting for its trigger as that request's own would. As soon as the
    // count moves on, before or during the capture, it ends: stopped when a
    // stop or the session's end moved it, stale otherwise. `running` is
    // called once the analyzer has started, so that work which would slow
    // that start can wait for it.
    virtual Result<Capture> acquire_ahead(std::uint64_t changes_seen, const std::function<void()>& running) = 0;
    // Ends a capture ahead in progress, or makes the next one end at once,
    // without touching the run flags.
    virtual void abandon_capture_ahead() = 0;

    // Sets the session-end flag, then aborts an acquisition in progress.
    virtual void request_shutdown() = 0;
    virtual bool shutdown_requested() const = 0;
    // Stopped, sequence from 0, trigger state forgotten: the start of a session.
    virtual void reset_for_new_client() = 0;
};

}  // namespace morvane_common
