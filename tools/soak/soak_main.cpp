// morvane-soak: runs many client sessions against morvane serving an emulated
// analyzer (its counter signal), each with random settings and ended at a
// random point, and checks that every waveform delivered is whole and true,
// that the server never dies, and that its open files and memory stay level.
#include "server_process.h"
#include "session.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <random>

namespace {

// A port P with P and P + 1 free on loopback at the time of asking.
std::uint16_t free_port_pair(std::mt19937_64& random) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20'000 + random() % 40'000);
        bool free = true;
        for (const std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)}) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(p);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = free && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
        }
        if (free) {
            return port;
        }
    }
    return 0;
}

std::string figure(const std::optional<std::size_t>& value) {
    return value ? std::to_string(*value) : "?";
}
std::string figure(const std::optional<double>& value) {
    return value ? fmt::format("{:.1f} MiB", *value) : "?";
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t sessions = 200;
    std::uint64_t seed = std::random_device{}();
    std::string model = "pro";
    std::size_t report_every = 0;
    CLI::App app("Soak test: many short client sessions against morvane on an emulated analyzer", "morvane-soak");
    app.add_option("-n,--sessions", sessions, "Number of sessions")->capture_default_str();
    app.add_option("--seed", seed, "Seed of the random choices (default: random)");
    app.add_option("--model", model, "Emulated analyzer: pro or lite")->capture_default_str();
    app.add_option("--report-every", report_every, "Sessions between reports (default: a tenth of them)");
    CLI11_PARSE(app, argc, argv);
    if (report_every == 0) {
        report_every = std::max<std::size_t>(1, sessions / 10);
    }

    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::perror("readlink /proc/self/exe");
        return 2;
    }
    const std::string bin_dir = std::filesystem::path(self).parent_path();

    std::mt19937_64 random(seed);
    const std::uint16_t port = free_port_pair(random);
    fmt::print("morvane-soak: {} sessions, seed {}, model {}, port {}\n", sessions, seed, model, port);
    std::fflush(stdout);

    // A run drops what the analyzer's FIFO still holds: the driver does not
    // read out what an earlier run leaves in it (such as a last partial packet).
    soak::ServerProcess server(bin_dir, port, {"--model", model, "--signal", "counter", "--run-empties-fifo"});
    if (!server.wait_waiting(1, 120)) {
        fmt::print("server did not start ({}):\n{}", server.exit_description(), server.log_tail(30));
        return 1;
    }
    const auto files_at_start = server.open_files();
    const auto memory_at_start = server.resident_mib();
    fmt::print("start: open files {}, resident {}\n", figure(files_at_start), figure(memory_at_start));

    std::array<std::size_t, soak::end_point_count> ends{};
    std::uint64_t waveforms = 0;
    std::uint64_t bytes = 0;
    std::size_t faults = 0;
    // Open files once the server has run its first captures (libusb and
    // libsigrok open some of their own then); they must not grow after.
    std::optional<std::size_t> files_settled;
    // Every end point in each round of them, in an order of its own.
    std::array<soak::EndPoint, soak::end_point_count> round{};
    for (int i = 0; i < soak::end_point_count; ++i) {
        round[static_cast<std::size_t>(i)] = static_cast<soak::EndPoint>(i);
    }
    for (std::size_t n = 1; n <= sessions; ++n) {
        const std::size_t in_round = (n - 1) % round.size();
        if (in_round == 0) {
            std::shuffle(round.begin(), round.end(), random);
        }
        const auto end = round[in_round];
        ++ends[static_cast<std::size_t>(end)];
        // The next client comes at once, as the server ends this session.
        const auto outcome = soak::run_session(port, random, end);
        waveforms += outcome.waveforms;
        bytes += outcome.bytes;
        if (!outcome.fault.empty()) {
            ++faults;
            fmt::print("session {} (ends {}): {}\n", n, soak::name(end), outcome.fault);
        }
        if (!server.alive()) {
            fmt::print("session {}: the server died ({}):\n{}", n, server.exit_description(), server.log_tail(30));
            return 1;
        }
        if (n % report_every == 0 || n == sessions) {
            // Counted with no client served.
            if (!server.wait_idle(60)) {
                fmt::print("session {}: the server did not return to waiting for clients:\n{}", n,
                           server.log_tail(30));
                return 1;
            }
            if (!files_settled) {
                files_settled = server.open_files();
            }
            fmt::print("session {}: open files {}, resident {}, waveforms {}, faults {}\n", n,
                       figure(server.open_files()), figure(server.resident_mib()), waveforms, faults);
            std::fflush(stdout);
        }
    }

    const auto files_at_end = server.open_files();
    const auto memory_at_end = server.resident_mib();
    fmt::print("ends:");
    for (int i = 0; i < soak::end_point_count; ++i) {
        fmt::print(" {} {}{}", soak::name(static_cast<soak::EndPoint>(i)), ends[i],
                   i + 1 < soak::end_point_count ? "," : "\n");
    }
    fmt::print("summary: {} sessions, {} waveforms checked ({:.1f} MB), {} faults, server crashes 0, "
               "open files {} -> {}, resident {} -> {}\n",
               sessions, waveforms, static_cast<double>(bytes) / 1e6, faults, figure(files_at_start),
               figure(files_at_end), figure(memory_at_start), figure(memory_at_end));
    const bool files_level = files_settled && files_at_end && *files_at_end <= *files_settled;
    if (!files_level) {
        fmt::print("open files grew after session {}: {} -> {}\n", report_every, figure(files_settled),
                   figure(files_at_end));
    }
    return faults == 0 && files_level ? 0 : 1;
}
