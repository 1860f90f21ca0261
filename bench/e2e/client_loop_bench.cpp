// Waveforms per second as the scope client sees them: morvane under the
// emulated analyzer (paced, as hardware is), driven over TCP the way the
// client drives it. It opens with *IDN?, CHANS?, RATES? and DEPTHS?, sets
// the rate, the depth and the trigger level and starts; then, for the run's
// time, it asks ARMED? before each readiness byte, reads the header and the
// block after it, and counts the waveforms that carry samples.
//
//     e2e_client_loop_bench [pro|lite] [depth] [seconds]
//
// The VexloPro runs at 200 MHz, the Vexlo Lite at 40 MHz; the default depth
// is 1000, the default run 5 s.

#include "served_morvane.h"
#include "twinlan_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Analyzer {
    const char* model;
    const char* name;
    std::uint64_t rate_hz;
};

constexpr Analyzer pro{"pro", "VexloPro", 200'000'000};
constexpr Analyzer lite{"lite", "Vexlo Lite", 40'000'000};

}  // namespace

int main(int argc, char** argv) {
    const Analyzer analyzer = argc > 1 && std::strcmp(argv[1], "lite") == 0 ? lite : pro;
    const std::uint64_t depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    if (depth == 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: %s [pro|lite] [depth] [seconds]\n", argv[0]);
        return 2;
    }

    const std::uint16_t port = morvane_test::free_port_pair();
    const auto server = e2e_bench::start_served_morvane({"--model", analyzer.model, "--link-stalls"}, port);
    if (!server)
        return 1;
    morvane_test::TwinlanClient client(port);
    for (const char* query : {"*IDN?", "CHANS?", "RATES?", "DEPTHS?"})
        client.query(query);
    client.send("RATE " + std::to_string(analyzer.rate_hz));
    client.send("DEPTH " + std::to_string(depth));
    client.send("TRIG:LEV 0.000000");
    client.send("START");

    int waveforms = 0;
    int empty = 0;
    const auto run_time = std::chrono::duration<double>(seconds);
    const auto begin = Clock::now();
    while (Clock::now() - begin < run_time) {
        client.request();
        const auto header = client.read_header();
        client.discard_block(header);
        if (header.sample_count == depth)
            ++waveforms;
        else
            ++empty;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    client.send("STOP");

    std::printf("continuous, depth %llu at %llu MHz, %s (emulated, paced), the client's loop over TCP\n",
                static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(analyzer.rate_hz / 1'000'000), analyzer.name);
    std::printf("waveforms per second: %.1f (%d in %.2f s, %.3f ms each; %d answers without samples)\n",
                waveforms / elapsed.count(), waveforms, elapsed.count(),
                waveforms > 0 ? 1e3 * elapsed.count() / waveforms : 0.0, empty);
    return waveforms > 0 ? 0 : 1;
}
