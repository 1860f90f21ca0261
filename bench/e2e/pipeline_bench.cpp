// End-to-end figures of one large capture: 100 million 16-channel samples
// from the emulated VexloPro, unpaced, through morvane to a loopback client,
// beside the same capture through a bare libsigrok session, in the same run.
//
// Prints both times and their ratio (goal: at most 1.15), the CPU seconds
// morvane spends per GB delivered (goal: at most 0.8), and morvane's peak
// resident memory divided by the capture's size (goal: at most 1.3).

#include "child_process.h"
#include "twinlan_client.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Unpaced, the emulator sends as fast as the host reads, whatever the rate;
// the driver ends a capture that falls below the rate's bandwidth, so the
// rate asks for half the Pro's 400 MB/s, which the emulator always beats.
constexpr std::uint64_t rate_hz = 100'000'000;
constexpr std::uint64_t samples = 100'000'000;
constexpr std::uint64_t capture_bytes = samples * 2;
constexpr int runs = 3;

struct ProcStat {
    int ppid = 0;
    std::string comm;
    double cpu_seconds = 0;
};

std::optional<ProcStat> read_stat(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    ProcStat stat;
    stat.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    // Fields from the state on: state ppid ... utime (14th overall) stime.
    stat.ppid = std::stoi(fields[1]);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    stat.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    return stat;
}

// The process named `name` among the descendants of `root`.
std::optional<int> find_descendant(int root, const std::string& name) {
    std::vector<int> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        DIR* proc = opendir("/proc");
        while (dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            const auto stat = read_stat(pid);
            if (!stat || stat->ppid != parents[i])
                continue;
            if (stat->comm == name) {
                closedir(proc);
                return pid;
            }
            parents.push_back(pid);
        }
        closedir(proc);
    }
    return std::nullopt;
}

std::uint64_t peak_rss_bytes(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

struct BareRun {
    double seconds = 0;
    std::uint64_t peak_rss = 0;
};

std::optional<BareRun> bare_run() {
    const auto result = morvane_test::run_to_end({VEXLO_EMU_BINARY, "--model", "pro", "--unpaced",
                                                  "--", BARE_CAPTURE_BINARY,
                                                  std::to_string(rate_hz), std::to_string(samples)});
    const auto at = result.out.find("seconds=");
    if (result.status != 0 || at == std::string::npos ||
        result.out.find("bytes=" + std::to_string(capture_bytes)) == std::string::npos) {
        std::fprintf(stderr, "bare capture failed (%d):\n%s%s", result.status, result.out.c_str(),
                     result.err.c_str());
        return std::nullopt;
    }
    BareRun run{std::stod(result.out.substr(at + 8)), 0};
    if (const auto rss = result.out.find("peak_rss="); rss != std::string::npos)
        run.peak_rss = std::stoull(result.out.substr(rss + 9));
    return run;
}

struct MorvaneRun {
    double seconds = 0;
    // From the request until the header was built, as the header tells.
    double acquisition_seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t peak_rss = 0;
};

std::optional<MorvaneRun> morvane_run() {
    const std::uint16_t port = morvane_test::free_port_pair();
    morvane_test::BackgroundProcess server(
        {VEXLO_EMU_BINARY, "--model", "pro", "--unpaced", "--", MORVANE_BINARY, "--port",
         std::to_string(port)},
        {{"MORVANE_LOG", "info"}, {"MORVANE_LOG_STYLE", "never"}});
    if (!server.wait_for_output("Data socket listening")) {
        std::fprintf(stderr, "morvane did not start:\n%s", server.output().c_str());
        return std::nullopt;
    }
    const auto pid = find_descendant(server.pid(), "morvane");
    if (!pid) {
        std::fprintf(stderr, "morvane's process not found\n");
        return std::nullopt;
    }
    morvane_test::TwinlanClient client(port);
    client.send("RATE " + std::to_string(rate_hz));
    client.send("DEPTH " + std::to_string(samples));
    client.send("SINGLE");
    client.query("ARMED?");

    const double cpu_before = read_stat(*pid)->cpu_seconds;
    const auto start = std::chrono::steady_clock::now();
    client.request();
    const auto header = client.read_header();
    client.discard_block(header);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu_after = read_stat(*pid)->cpu_seconds;
    if (header.sample_count != samples) {
        std::fprintf(stderr, "morvane delivered %llu samples:\n%s",
                     static_cast<unsigned long long>(header.sample_count),
                     server.output().c_str());
        return std::nullopt;
    }
    const double acquisition = header.cycle_rate > 0 ? 1.0 / header.cycle_rate : 0.0;
    return MorvaneRun{elapsed.count(), acquisition, cpu_after - cpu_before, peak_rss_bytes(*pid)};
}

}  // namespace

int main() {
    std::vector<BareRun> bare;
    std::vector<MorvaneRun> served;
    for (int run = 1; run <= runs; ++run) {
        const auto b = bare_run();
        const auto m = morvane_run();
        if (!b || !m)
            return 1;
        std::printf("run %d: bare libsigrok %.3f s (peak RSS %.1f MB), morvane %.3f s "
                    "(acquisition %.3f s, %.3f CPU s, peak RSS %.1f MB)\n",
                    run, b->seconds, b->peak_rss / 1e6, m->seconds, m->acquisition_seconds,
                    m->cpu_seconds, m->peak_rss / 1e6);
        bare.push_back(*b);
        served.push_back(*m);
    }
    const auto fastest_bare = *std::min_element(
        bare.begin(), bare.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    const double best_bare = fastest_bare.seconds;
    const auto best = *std::min_element(served.begin(), served.end(),
                                        [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    const double gb = static_cast<double>(capture_bytes) / 1e9;
    std::printf("\ncapture: %llu samples x 16 channels = %.0f MB, unpaced, best of %d\n",
                static_cast<unsigned long long>(samples), capture_bytes / 1e6, runs);
    std::printf("bare libsigrok session:   %.3f s (%.0f MB/s)\n", best_bare, capture_bytes / 1e6 / best_bare);
    std::printf("morvane to loopback:      %.3f s (%.0f MB/s)\n", best.seconds, capture_bytes / 1e6 / best.seconds);
    std::printf("ratio morvane / bare:     %.3f (goal <= 1.15)\n", best.seconds / best_bare);
    std::printf("morvane CPU per GB:       %.3f s (goal <= 0.8)\n", best.cpu_seconds / gb);
    std::printf("peak RSS / capture bytes: %.3f (goal <= 1.3); the bare session alone: %.3f\n",
                static_cast<double>(best.peak_rss) / static_cast<double>(capture_bytes),
                static_cast<double>(fastest_bare.peak_rss) / static_cast<double>(capture_bytes));
    return 0;
}
