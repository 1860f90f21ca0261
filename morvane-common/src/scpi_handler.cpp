/*
 * Turns one client control line into a device action and, for queries, a reply.
 * handle_scpi_commands reads a line from the connection and passes it to answer_scpi_line, which
 * parses it and dispatches the parsed command through std::visit to Executor. Executor has one
 * overload per command kind and calls the matching BridgeDevice method. Queries return formatted
 * text; settings and run controls return nothing, and their refusals are logged through the folded
 * command log rather than reported to the client.
 */
#include "scpi_handler.h"

#include "log.h"
#include "scpi.h"
#include "text.h"

#include <fmt/format.h>

namespace morvane_common {

namespace {

// The function-local static is initialised once, on the first call, in a thread-safe way; every
// later call returns that same logger.
spdlog::logger& logger() {
    static spdlog::logger& instance = log::get("morvane_common::scpi_handler");
    return instance;
}

// The lines a client's commands bring about, folded so that it cannot flood
// the log by repeating them.
log::FoldedLogger command_log() {
    return log::FoldedLogger(logger());
}

// Carries out one command; the reply to send, if it is a query.
class Executor {
public:
    // Holds only a reference, so the device must outlive the executor; answer_scpi_line builds a
    // temporary one for each line.
    explicit Executor(BridgeDevice& device) : device_(device) {}

    std::optional<std::string> operator()(const scpi::Idn&) const { return device_.device_info().to_idn_string(); }
    std::optional<std::string> operator()(const scpi::Chans&) const {
        // Analog count first, then digital: 4 analog and 16 digital channels reply "4,16".
        return fmt::format("{},{}", device_.analog_channel_count(), device_.digital_channel_count());
    }
    std::optional<std::string> operator()(const scpi::Layout&) const { return device_.frame_layout().describe(); }
    std::optional<std::string> operator()(const scpi::Rates&) const {
        // Comma-joined with no spaces: rates {1000000, 2000000} reply "1000000,2000000", and an
        // empty list replies an empty string.
        return fmt::format("{}", fmt::join(device_.sample_rates(), ","));
    }
    std::optional<std::string> operator()(const scpi::Depths&) const {
        return fmt::format("{}", fmt::join(device_.sample_depths(), ","));
    }
    std::optional<std::string> operator()(const scpi::Armed&) const { return device_.is_armed() ? "1" : "0"; }
    std::optional<std::string> operator()(const scpi::Start&) const { return run(&BridgeDevice::start); }
    std::optional<std::string> operator()(const scpi::Single&) const { return run(&BridgeDevice::single); }
    std::optional<std::string> operator()(const scpi::Stop&) const { return run(&BridgeDevice::stop); }
    std::optional<std::string> operator()(const scpi::Force&) const { return run(&BridgeDevice::force); }
    std::optional<std::string> operator()(const scpi::SetDepth& command) const {
        // A refused setting is only logged; the client gets no reply because this is not a query.
        if (const auto status = device_.set_depth(command.depth); !status) {
            command_log().error("Failed to set depth: {}", status.error().message);
        }
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::SetRate& command) const {
        if (const auto status = device_.set_rate(command.rate); !status) {
            command_log().error("Failed to set rate: {}", status.error().message);
        }
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::TriggerDelay& command) const {
        // The delay in femtoseconds is passed on unchecked, and nothing here reports a result.
        device_.set_trigger_delay(command.delay_fs);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::TriggerSource& command) const {
        if (const auto status = device_.set_trigger_source(command.source); !status) {
            command_log().warn("Trigger source refused: {}", status.error().message);
        }
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::TriggerSourceNone&) const {
        device_.clear_trigger_source();
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::TriggerLevel& command) const {
        device_.set_trigger_level(command.level);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::TriggerEdge& command) const {
        // A direction from_scpi does not recognise leaves the current edge unchanged; the client's
        // text is clipped before it is logged.
        if (const auto dir = from_scpi(command.direction)) {
            device_.set_trigger_edge_dir(*dir);
        } else {
            command_log().warn("Unknown trigger edge direction: {}", clip_for_log(command.direction));
        }
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::ChannelThreshold& command) const {
        if (const auto status = device_.set_threshold(command.channel, command.threshold); !status) {
            command_log().warn("Threshold refused: {}", status.error().message);
        }
        return std::nullopt;
    }
    // The other channel settings and the ADC mode are fixed by the hardware
    // and the command line; they are acknowledged in the log only.
    std::optional<std::string> operator()(const scpi::ChannelOn& command) const {
        logger().debug("Channel {} enabled", command.channel);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::ChannelOff& command) const {
        logger().debug("Channel {} disabled", command.channel);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::ChannelCoupling& command) const {
        logger().debug("Channel {} coupling: {}", command.channel, command.coupling);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::ChannelRange& command) const {
        logger().debug("Channel {} range: {}", command.channel, command.range);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::ChannelOffset& command) const {
        logger().debug("Channel {} offset: {}", command.channel, command.offset);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const scpi::AdcMode& command) const {
        logger().debug("ADC mode set to {}", command.mode);
        return std::nullopt;
    }

private:
    // Takes a pointer to a BridgeDevice member function so the four run controls share one body;
    // none of them replies.
    std::optional<std::string> run(void (BridgeDevice::*operation)()) const {
        (device_.*operation)();
        return std::nullopt;
    }

    BridgeDevice& device_;
};

}  // namespace

std::optional<std::string> answer_scpi_line(std::string_view line, BridgeDevice& device) {
    // Checked before the debug log, so blank lines leave no trace in it.
    if (line.empty()) {
        return std::nullopt;
    }
    logger().debug("SCPI recv: {}", line);
    const auto command = parse_scpi_line(line);
    if (!command) {
        return std::nullopt;
    }
    // std::visit calls the Executor overload for whichever alternative was parsed, so each command
    // kind needs its own overload.
    return std::visit(Executor(device), *command);
}

IoResult<HandlerStatus> handle_scpi_commands(TwinLanConnection& connection, BridgeDevice& device) {
    // The result has two layers: an error means the read failed, and an empty inner value means
    // the client closed the connection.
    auto line = connection.read_command();
    if (!line) {
        return fail(line.error());
    }
    if (!line.value()) {
        return HandlerStatus::Closed;
    }
    // Only queries produce a reply; a failed send is returned as the error, like a failed read.
    if (const auto reply = answer_scpi_line(*line.value(), device)) {
        if (auto sent = connection.send_reply(*reply); !sent) {
            return fail(sent.error());
        }
    }
    return HandlerStatus::Continue;
}

}  // namespace morvane_common
