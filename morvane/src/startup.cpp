#include "startup.h"

#include "connection_env.h"
#include "log.h"
#include "server.h"
#include "sigrok_device.h"
#include "twinlan.h"

#include <libsigrok/libsigrok.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
bool serve_one_client(morvane_common::TwinLanServer& server, SigrokDevice& device) {
    auto& log = morvane_common::log::get("morvane");
    auto connection = server.accept();
    if (!connection) {
        log.error("Accept error: {}", connection.error().message());
        std::this_thread::sleep_for(accept_error_pause);
        return false;
    }
    log.info("Client connected");
    device.reset_for_new_client();
    morvane_common::handle_client(connection.value(), device);
    return true;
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

int run_server(const Args& args, const AdcMode& adc_mode) {
    auto& log = morvane_common::log::get("morvane");

    auto opened = SigrokDevice::open(args.driver, args.serial, adc_mode);
    if (!opened) {
        fatal("Failed to open sigrok device", opened.error().message);
        return 1;
    }
    std::shared_ptr<SigrokDevice> device = std::move(opened).value();

    if (args.pattern_mode) {
        if (auto set = device->set_pattern_mode(*args.pattern_mode); !set)
            log.warn("Could not set pattern mode '{}': {}", *args.pattern_mode,
                     set.error().message);
    }
    auto rates = list_or_default(*device, SR_CONF_SAMPLERATE, "sample rates", default_sample_rates);
    auto depths = sample_depths_of(*device);
    device->set_sample_lists(std::move(rates), std::move(depths));
    // A refused first rate or depth leaves the driver's own setting.
    if (!device->sample_rates().empty())
        (void)device->set_rate(device->sample_rates().front());
    if (!device->sample_depths().empty())
        (void)device->set_depth(device->sample_depths().front());

    auto server =
        morvane_common::TwinLanServer::bind(args.port, args.listen, connection_timings_from_env());
    if (!server) {
        fatal("Failed to bind server", server.error().message());
        return 1;
    }

    while (true) {
        log.info("Waiting for client on port {}...", args.port);
        if (serve_one_client(server.value(), *device))
            log.info("Client disconnected");
    }
}

}  // namespace morvane
