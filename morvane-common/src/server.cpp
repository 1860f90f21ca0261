#include "server.h"

#include "capture_ahead.h"
#include "delivery_summary.h"
#include "log.h"
#include "protocol.h"
#include "readiness_reader.h"
#include "scpi_handler.h"
#include "trigger_wait.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace morvane_common {

namespace {

using namespace std::chrono_literals;

spdlog::logger& logger() {
    static spdlog::logger& instance = log::get("morvane_common::server");
    return instance;
}

constexpr auto acquisition_error_pause = 100ms;
constexpr std::size_t largest_block_with_header = 64 * 1024;

std::string describe_source(const std::optional<std::string>& source) {
    return source ? fmt::format("Some(\"{}\")", *source) : std::string("None");
}

// Header and samples of one delivered capture, described by the settings it
// ran with; exactly sample_count whole frames follow the header. The samples
// of a capture too large to be kept for the next one leave it as they go.
IoResult<void> deliver(TcpStream& stream, Capture& capture, std::uint32_t sequence, std::uint16_t channel_count,
                       std::chrono::steady_clock::time_point started) {
    logger().debug("Delivering waveform seq={} (triggered={}, trig_sample={}, bytes={})", sequence, capture.triggered,
                  capture.trigger_sample, capture.data.size());
    const std::uint64_t frames = capture.frame_count();
    const std::size_t block_size = frames * capture.unit_size;
    if (const std::size_t partial = capture.data.size() - block_size; partial != 0) {
        logger().debug("Dropping {} bytes of a partial last frame (seq={})", partial, sequence);
    }
    const std::int64_t timescale_fs = hz_to_fs(static_cast<std::int64_t>(capture.rate_hz));
    // The product wraps like the 64-bit field it fills rather than overflow.
    const std::int64_t trigger_phase_fs =
        capture.triggered ? static_cast<std::int64_t>(capture.trigger_sample * static_cast<std::uint64_t>(timescale_fs))
                          : capture.trigger.delay_fs;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const double cycle_rate = elapsed.count() > 0.0 ? 1.0 / elapsed.count() : 0.0;

    const WaveformHeader header{
        .sequence = sequence,
        .channel_count = channel_count,
        .sample_count = frames,
        .timescale_fs = timescale_fs,
        .trigger_phase_fs = trigger_phase_fs,
        .cycle_rate = cycle_rate,
    };
    const auto block = std::span(capture.data).first(block_size);
    // A small block goes out in one write with its header: one segment and
    // one wake-up of the client instead of two, for a copy of a few pages.
    const bool with_header = block_size <= largest_block_with_header;
    std::vector<std::uint8_t> encoded;
    encoded.reserve(WaveformHeader::encoded_size + (with_header ? block_size : 0));
    if (auto status = header.write_to(encoded); !status) {
        return status;
    }
    if (with_header) {
        encoded.insert(encoded.end(), block.begin(), block.end());
    }
    if (auto status = stream.write_all(encoded); !status) {
        return status;
    }
    if (block_size > CaptureAhead::largest_capture) {
        // Its storage goes back to the system once answered, so its pages
        // are lent to the socket rather than copied.
        if (auto sent = stream.write_all_lending_pages(block); !sent) {
            return sent;
        }
    } else if (!with_header) {
        const auto sent = write_sample_block(block, capture.unit_size, [&stream](std::span<const std::uint8_t> slice) {
            return stream.write_all(slice);
        });
        if (!sent) {
            return sent;
        }
    }
    logger().debug("Sent waveform #{}: {}ch @ {} samples, triggered={}, {:.1f} ms", sequence, channel_count, frames,
                   capture.triggered, elapsed.count() * 1000.0);
    return {};
}

// Starts the capture the next request will most likely ask for when that
// request would take it just like `delivered`: a continuous run (running,
// armed, neither one-shot nor forced), with or without a trigger source. One
// with a trigger waits for it as the request's own capture would, and is
// searched and answered the same way.
void capture_ahead_of(BridgeDevice& device, CaptureAhead& ahead, const Capture& delivered,
                      std::uint16_t channel_count) {
    if (delivered.forced || delivered.data.size() > CaptureAhead::largest_capture) {
        return;
    }
    // Read before the state it vouches for: whatever changes after this read
    // makes the capture ahead stale.
    const std::uint64_t changes = device.changes();
    if (device.shutdown_requested() || !device.is_running() || !device.is_armed() || device.is_one_shot() ||
        device.is_forced()) {
        return;
    }
    ahead.start(changes, channel_count, delivered.data.size());
}

// A client that stops taking data, or whose kernel stops answering ours, is
// dropped with one warning that names it; one that closed its end is no news.
bool dropped_for_time_out(const std::error_code& error) {
    return error == TwinLanError::WriteTimeout || error == std::errc::timed_out;
}

// The waveforms a session delivered, summed up in the log now and then and
// once more as the session ends.
class DeliveryLog {
public:
    DeliveryLog() = default;
    DeliveryLog(const DeliveryLog&) = delete;
    DeliveryLog& operator=(const DeliveryLog&) = delete;
    ~DeliveryLog() { write(summary_.rest(DeliverySummary::Clock::now())); }

    void delivered(std::size_t bytes) { write(summary_.delivered(bytes, DeliverySummary::Clock::now())); }

private:
    static void write(const std::optional<std::string>& line) {
        if (line) {
            logger().info("{}", *line);
        }
    }

    DeliverySummary summary_;
};

// A failure that repeats the last one, such as that of an analyzer that
// stays away, is warned of once; its repeats go to the debug log until a
// capture succeeds or another failure comes.
class FailureLog {
public:
    void failed(const std::string& reason, std::uint32_t sequence) {
        if (last_ && *last_ == reason) {
            logger().debug("Acquisition error again: {} (seq={})", reason, sequence);
            return;
        }
        last_ = reason;
        logger().warn("Acquisition error: {} (seq={})", reason, sequence);
    }
    void succeeded() { last_.reset(); }

private:
    std::optional<std::string> last_;
};

// How the data thread ends after a failed write to `peer`.
DataThreadEnd end_after_write_error(const std::error_code& error, std::uint32_t sequence, const std::string& peer) {
    if (dropped_for_time_out(error)) {
        logger().warn("Dropping client {}: {} (data connection, seq={})", peer, error.message(), sequence);
        return DataThreadEnd::EndSession;
    }
    logger().debug("Data socket write error (client disconnected?): {}", error.message());
    return DataThreadEnd::ClientGone;
}

[[noreturn]] void die(std::string_view message, std::string_view reason) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(reason.size()), reason.data());
    std::exit(EXIT_FAILURE);
}

}  // namespace

DataThreadEnd run_data_thread(TcpStream data_stream, BridgeDevice& device) {
    ReadinessReader requests(data_stream);
    const auto after_write_error = [&data_stream](const std::error_code& error, std::uint32_t sequence) {
        return end_after_write_error(error, sequence, data_stream.peer());
    };
    // Ended and joined with the thread, whichever way it ends.
    CaptureAhead ahead(device);
    DeliveryLog deliveries;
    FailureLog failures;
    for (;;) {
        switch (requests.next()) {
        case ReadinessReader::Next::Request:
            break;
        case ReadinessReader::Next::Closed:
            return DataThreadEnd::ClientGone;
        case ReadinessReader::Next::TooManyUnexpected:
            return DataThreadEnd::EndSession;
        }
        if (device.shutdown_requested()) {
            return DataThreadEnd::SessionEnding;
        }

        const std::uint16_t channel_count = device.logic_line_count();
        const std::uint32_t sequence = device.next_sequence();
        auto started = std::chrono::steady_clock::now();

        const bool running = device.is_running();
        const bool armed = device.is_armed();
        if (!(running && armed)) {
            ahead.give_up();
            logger().debug("Data thread: not armed (running={}, armed={}), seq={} \u2192 empty", running, armed, sequence);
            if (auto sent = send_empty_header(data_stream, sequence, channel_count); !sent) {
                return after_write_error(sent.error(), sequence);
            }
            continue;
        }

        const TriggerConfig trigger = device.get_trigger_config();
        const bool forced = device.is_forced();
        const bool skip_trigger_check = forced || !trigger.source;
        logger().debug("Data thread: seq={}, trigger_source={}, force={}, one_shot={}, skip_trigger_check={}", sequence,
                       describe_source(trigger.source), forced, device.is_one_shot(), skip_trigger_check);

        // A capture that waits for its trigger is waited for only so long:
        // until then the client is answered empty, asks again at once, and
        // can change its settings meanwhile; the capture stays armed.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (!skip_trigger_check) {
            deadline = started + trigger_wait(ahead.start_cost(), device.current_depth(), device.current_rate());
        }
        const auto asked_at = started;
        auto taken = ahead.take(channel_count, asked_at, deadline);
        bool own_capture = false;
        if (deadline && std::holds_alternative<CaptureAhead::NoCapture>(taken)) {
            // Read before the capture starts: whatever changes after this
            // read ends it, and the next request arms one afresh.
            own_capture = ahead.start_for_request(device.changes(), channel_count);
            if (own_capture) {
                taken = ahead.take(channel_count, asked_at, deadline);
            }
        }
        // One armed for this request that ended at once was ended by a
        // change, after which the next request arms one afresh.
        if (std::holds_alternative<CaptureAhead::StillWaiting>(taken) ||
            (own_capture && std::holds_alternative<CaptureAhead::NoCapture>(taken))) {
            logger().debug("Trigger pending (seq={}); keeping armed", sequence);
            if (auto sent = send_empty_header(data_stream, sequence, channel_count); !sent) {
                return after_write_error(sent.error(), sequence);
            }
            continue;
        }
        auto* outcome = std::get_if<Result<Capture>>(&taken);
        if (outcome) {
            // The cycle this answer reports began when its capture did.
            started = ahead.started();
            logger().debug("Data thread: seq={} takes {}", sequence,
                           ahead.took_ahead() ? "the capture made ahead" : "its capture");
        }
        auto acquired = outcome ? std::move(*outcome) : device.acquire();
        if (!acquired) {
            // Nothing was delivered: a one-shot stays armed and a force stays
            // pending for the next request.
            failures.failed(acquired.error().message, sequence);
            if (auto sent = send_empty_header(data_stream, sequence, channel_count); !sent) {
                return after_write_error(sent.error(), sequence);
            }
            std::this_thread::sleep_for(acquisition_error_pause);
            continue;
        }
        failures.succeeded();
        Capture capture = std::move(acquired).value();
        if (capture.stopped) {
            // The stop that ended it has set the run flags already.
            logger().debug("Capture stopped before its end (seq={})", sequence);
            if (auto sent = send_empty_header(data_stream, sequence, channel_count); !sent) {
                return after_write_error(sent.error(), sequence);
            }
            continue;
        }
        const bool capture_skips_check = capture.forced || !capture.trigger.source;
        // Settled before the answer goes out: a SINGLE or FORCE that a client
        // sends as soon as it has the last byte is for the next request, and
        // must not be undone by this one's bookkeeping.
        if (capture_skips_check || capture.triggered) {
            if (device.is_one_shot()) {
                device.disarm();
            }
            if (capture.forced) {
                device.clear_force();
            }
        }
        // The client reads sample_count frames of this size after a header.
        const std::size_t frame_size = (channel_count + 7u) / 8u;
        IoResult<void> answered;
        if (capture.data.empty()) {
            logger().debug("Acquisition returned no data (seq={})", sequence);
            answered = send_empty_header(data_stream, sequence, channel_count);
        } else if (!capture.triggered && !capture_skips_check) {
            logger().debug("Trigger did not fire (seq={}); keeping armed", sequence);
            answered = send_empty_header(data_stream, sequence, channel_count);
        } else if (capture.unit_size != frame_size) {
            logger().warn("Capture has frames of {} bytes where {} channels take {}; sending no samples (seq={})",
                          capture.unit_size, channel_count, frame_size, sequence);
            answered = send_empty_header(data_stream, sequence, channel_count);
        } else {
            capture_ahead_of(device, ahead, capture, channel_count);
            answered = deliver(data_stream, capture, sequence, channel_count, started);
            if (answered) {
                deliveries.delivered(capture.data.size());
            }
        }
        if (!answered) {
            return after_write_error(answered.error(), sequence);
        }
        device.recycle(std::move(capture.data));
    }
}

void handle_client(TwinLanConnection& connection, BridgeDevice& device) {
    auto data_stream = connection.data_stream().try_clone();
    if (!data_stream) {
        die("Failed to clone data stream", data_stream.error().message());
    }
    // Set when the data side ends the session; it has said why.
    std::atomic<bool> ended_by_data_side{false};
    std::thread data_thread;
    try {
        data_thread = std::thread([&connection, &device, &ended_by_data_side,
                                   stream = std::move(data_stream).value()]() mutable {
            if (run_data_thread(std::move(stream), device) == DataThreadEnd::EndSession) {
                ended_by_data_side = true;
                connection.shutdown();
            }
        });
    } catch (const std::system_error& error) {
        die("Failed to start data thread", error.what());
    }

    for (;;) {
        const auto status = handle_scpi_commands(connection, device);
        if (ended_by_data_side) {
            break;
        }
        if (!status) {
            const auto& error = status.error();
            // Limits the client ran into, and a client that vanished.
            if (dropped_for_time_out(error) || error == TwinLanError::LineTooLong) {
                logger().warn("Dropping client {}: {} (command connection)", connection.peer(), error.message());
            } else if (error == std::errc::broken_pipe || error == std::errc::connection_reset) {
                logger().debug("Command socket error (client disconnected?): {}", error.message());
            } else {
                logger().error("SCPI handler error: {}", error.message());
            }
            break;
        }
        if (status.value() == HandlerStatus::Closed) {
            logger().info("Client disconnected (command socket EOF)");
            break;
        }
    }

    device.request_shutdown();
    // Whatever the data thread waits on, a readiness byte or a client that
    // takes no data, returns at once.
    connection.shutdown();
    data_thread.join();
}

}  // namespace morvane_common
