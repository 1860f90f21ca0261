#include "device_waits.h"

#include <algorithm>
#include <cmath>

namespace stage_bench {
namespace {

// One capture's stream, from the driver's log: its reads are those
// submitted after the start of the capture and up to its last progress line.
struct Stream {
    Clock::time_point need;      // the start's first line of its own
    Clock::time_point submitted;  // the run and the first reads are out
    Clock::time_point last_got;  // the last read that counted
    std::optional<Clock::time_point> last_reaped;
};

std::vector<Stream> streams_of(const Log& log) {
    std::vector<Stream> streams;
    std::optional<Stream> open;
    for (const auto& line : log) {
        if (holds(line.text, ": Need ")) {
            open = Stream{.need = line.at, .submitted = line.at, .last_got = line.at, .last_reaped = {}};
        } else if (open && holds(line.text, ": Submited ")) {
            open->submitted = line.at;
        } else if (open && holds(line.text, "] Got ")) {
            open->last_got = line.at;
        } else if (open && holds(line.text, ": Freed ")) {
            if (open->last_got > open->need)
                streams.push_back(*open);
            open.reset();
        }
    }
    return streams;
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// How long `bytes` take at `bytes_per_s`; nothing when the rate is unbounded.
Clock::duration time_for(std::uint64_t bytes, double bytes_per_s) {
    return std::isfinite(bytes_per_s) && bytes_per_s > 0 ? seconds(static_cast<double>(bytes) / bytes_per_s)
                                                         : Clock::duration{};
}

}  // namespace

DeviceWaits device_waits(const Log& log, std::vector<Span> control_spans, std::vector<BulkRead> reads,
                         const DeviceRates& rates) {
    std::ranges::sort(control_spans, {}, &Span::from);
    std::ranges::sort(reads, {}, &BulkRead::submitted);
    std::vector<Stream> streams = streams_of(log);
    DeviceWaits waits;
    waits.spans = control_spans;

    // The first control transfer that went out after `from` and before `to`.
    const auto first_control = [&](Clock::time_point from, Clock::time_point to) -> std::optional<Clock::time_point> {
        const auto it = std::ranges::upper_bound(control_spans, from, {}, &Span::from);
        if (it == control_spans.end() || it->from >= to)
            return std::nullopt;
        return it->from;
    };

    for (const BulkRead& read : reads) {
        const auto after = std::ranges::upper_bound(streams, read.submitted, {}, &Stream::need);
        if (after != streams.begin() && read.submitted <= std::prev(after)->last_got) {
            Stream& stream = *std::prev(after);
            stream.last_reaped = std::max(stream.last_reaped.value_or(read.reaped), read.reaped);
            continue;
        }
        if (read.bytes == 0)
            continue;
        // A drain: the device sends what it holds once it has stopped.
        const Clock::time_point from = std::max(read.submitted, first_control(read.submitted, read.reaped)
                                                                    .value_or(read.submitted));
        const Clock::time_point to = std::min(read.reaped, from + time_for(read.bytes, rates.link_bytes_per_s));
        if (to > from)
            waits.spans.push_back({from, to});
    }

    const Clock::duration data =
        time_for(rates.run_bytes, std::min(rates.sample_bytes_per_s, rates.link_bytes_per_s));
    for (const Stream& stream : streams) {
        // The run is the last control transfer the start sent before its reads.
        Clock::time_point run = stream.submitted;
        const auto it = std::ranges::upper_bound(control_spans, stream.submitted, {}, &Span::from);
        if (it != control_spans.begin() && std::prev(it)->from > stream.need)
            run = std::prev(it)->from;
        waits.spans.push_back({run, run + data});
        waits.data.push_back({run, run + data});
        if (rates.stop_delay && stream.last_reaped)
            waits.spans.push_back({*stream.last_reaped, *stream.last_reaped + *rates.stop_delay});
    }
    return waits;
}

}  // namespace stage_bench
