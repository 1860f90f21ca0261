#include "startup.h"

#include "connection_env.h"
#include "device_selection.h"
#include "service_notify.h"
#include "usb_analyzers.h"
#include "log.h"
#include "memory.h"
#include "server.h"
#include "sigrok_device.h"
#include "stop_signals.h"
#include "twinlan.h"

#include <libsigrok/libsigrok.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane {

namespace {

void fatal(std::string_view what, std::string_view error) {
    fmt::print(stderr, "{}: {}\n", what, error);
}

std::vector<std::uint64_t> list_or_default(SigrokDevice& device, std::uint32_t key,
                                           std::string_view what,
                                           std::vector<std::uint64_t> (*defaults)()) {
    auto listed = device.get_config_list_uint64(key);
    if (listed)
        return std::move(listed).value();
    morvane_common::log::get("morvane").warn("Could not query {}: {}. Using defaults.", what,
                                             listed.error().message);
    return defaults();
}

// The usual depths within the bounds the driver gives for its sample limit;
// a driver without bounds is asked for a list.
std::vector<std::uint64_t> sample_depths_of(SigrokDevice& device) {
    if (auto bounds = device.get_config_range_uint64(SR_CONF_LIMIT_SAMPLES)) {
        std::vector<std::uint64_t> depths;
        for (const std::uint64_t depth : default_sample_depths()) {
            if (depth >= bounds.value().min && depth <= bounds.value().max)
                depths.push_back(depth);
        }
        if (!depths.empty())
            return depths;
    }
    return list_or_default(device, SR_CONF_LIMIT_SAMPLES, "sample depths", default_sample_depths);
}

// A failed accept is not retried at once: what failed it, such as a full
// table of descriptors, is likely to fail the next as well.
constexpr std::chrono::milliseconds accept_error_pause{100};

// Serves one client; false when the accept failed. The connection's handles
// are closed on return, after the session has joined its data thread, and
// the server listens again at its next accept.
bool serve_one_client(morvane_common::TwinLanServer& server, SigrokDevice& device,
                      ServiceNotifier& notifier, const std::string& serving) {
    auto& log = morvane_common::log::get("morvane");
    auto connection = server.accept();
    if (!connection) {
        log.error("Accept error: {}", connection.error().message());
        std::this_thread::sleep_for(accept_error_pause);
        return false;
    }
    log.info("Client connected");
    notifier.status(fmt::format("{} to the client at {}", serving, connection.value().peer()));
    device.reset_for_new_client();
    morvane_common::handle_client(connection.value(), device);
    return true;
}

// How often an analyzer that is not attached is looked for.
constexpr std::chrono::seconds attach_poll_interval{1};

// Opens the analyzer, waiting for it while it is not attached: a server
// started before its analyzer, at boot or by hand, serves it once it is
// plugged in. Said once, and told to the service manager.
morvane_common::Result<std::unique_ptr<SigrokDevice>, OpenError> open_when_attached(
    const Args& args, const AdcMode& adc_mode, ServiceNotifier& notifier) {
    for (bool told = false;; told = true) {
        auto opened = SigrokDevice::open(args.driver, args.serial, adc_mode);
        if (opened || opened.error().kind != OpenError::Kind::Absent)
            return opened;
        if (!told) {
            const std::string waiting =
                fmt::format("Waiting for an analyzer of driver '{}'{}", args.driver,
                            args.serial ? " with serial '" + *args.serial + "'" : std::string());
            morvane_common::log::get("morvane").info("{}: {}", waiting, opened.error().message);
            notifier.status(waiting);
        }
        std::this_thread::sleep_for(attach_poll_interval);
    }
}

}  // namespace

std::vector<std::uint64_t> default_sample_rates() {
    return {1'000'000, 10'000'000, 100'000'000};
}

std::vector<std::uint64_t> default_sample_depths() {
    std::vector<std::uint64_t> depths;
    for (std::uint64_t v = 1000; v <= 1'000'000'000'000; v *= 10) {
        depths.push_back(v);
        depths.push_back(2 * v);
        depths.push_back(5 * v);
    }
    return depths;
}

std::vector<std::uint64_t> depths_within_memory(std::vector<std::uint64_t> depths,
                                                std::uint64_t frame_bytes,
                                                std::optional<std::uint64_t> memory) {
    if (!memory || frame_bytes == 0)
        return depths;
    std::erase_if(depths, [&](std::uint64_t depth) { return depth > *memory / frame_bytes; });
    return depths;
}

int run_scan(const Args& args) {
    fmt::print("{}", scan_report(attached_analyzers(), args.driver));
    return EXIT_SUCCESS;
}

int run_server(const Args& args, const AdcMode& adc_mode) {
    auto& log = morvane_common::log::get("morvane");
    auto notifier = ServiceNotifier::from_environment();

    // A stop ends the capture in progress and closes the analyzer, then the
    // process, from whatever the server is doing: a session's threads and
    // the accept loop need no way to be woken.
    std::mutex device_mutex;
    std::shared_ptr<SigrokDevice> device;
    const StopSignals stop([&](int signal) {
        log.info("Stopping on {}", signal_name(signal));
        std::shared_ptr<SigrokDevice> serving;
        {
            std::lock_guard lock(device_mutex);
            serving = device;
        }
        if (serving)
            serving->close_for_exit(std::chrono::seconds(5));
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
        std::fflush(nullptr);
        std::_Exit(EXIT_SUCCESS);
    });

    auto opened = open_when_attached(args, adc_mode, notifier);
    if (!opened) {
        fatal("Failed to open sigrok device", opened.error().message);
        return opened.error().kind == OpenError::Kind::Config ? exit_status::config_error
                                                              : exit_status::runtime_failure;
    }
    {
        std::lock_guard lock(device_mutex);
        device = std::move(opened).value();
    }

    if (args.pattern_mode) {
        if (auto set = device->set_pattern_mode(*args.pattern_mode); !set) {
            fatal("Failed to set the pattern mode", set.error().message);
            return exit_status::config_error;
        }
    }
    auto rates = list_or_default(*device, SR_CONF_SAMPLERATE, "sample rates", default_sample_rates);
    const std::uint64_t frame_bytes = (device->logic_line_count() + 7u) / 8u;
    auto depths = depths_within_memory(sample_depths_of(*device), frame_bytes,
                                       available_memory_bytes());
    device->set_sample_lists(std::move(rates), std::move(depths));
    // A refused first rate or depth leaves the driver's own setting.
    if (!device->sample_rates().empty())
        (void)device->set_rate(device->sample_rates().front());
    if (!device->sample_depths().empty())
        (void)device->set_depth(device->sample_depths().front());

    auto server = morvane_common::TwinLanServer::bind_explained(args.port, args.listen,
                                                                connection_timings_from_env());
    if (!server) {
        fatal("Failed to bind server", server.error().message);
        return exit_status::runtime_failure;
    }

    const auto& info = device->device_info();
    const std::string serving =
        fmt::format("Serving {} (serial {}) on port {}", info.model, info.serial, args.port);
    notifier.ready(serving + "; waiting for a client");
    while (true) {
        log.info("Waiting for client on port {}...", args.port);
        notifier.status(serving + "; waiting for a client");
        if (serve_one_client(server.value(), *device, notifier, serving))
            log.info("Client disconnected");
    }
}

}  // namespace morvane
