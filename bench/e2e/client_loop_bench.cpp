// Waveforms per second as the scope client sees them: morvane under the
// emulated analyzer (paced, as hardware is), driven over TCP the way the
// client drives it. It connects with the client's sequence: LAYOUT?, *IDN?,
// CHANS?, RATES?, DEPTHS?, then the rate, the depth, each digital channel
// switched on, the trigger (TRIG:SOU D0, a rising edge, TRIG:DELAY 1 ms)
// and START; then, for the run's time, it asks ARMED? before each
// readiness byte, reads the header and the block after it, and counts the
// waveforms that carry samples.
//
// Two servers run one after the other, with the same model, rate and depth:
// the first without TRIG:SOU, the second with it, as the client always
// sends it; their figures are printed side by side. The emulator's default
// signal (counter) has D0 rise at once.
//
//     e2e_client_loop_bench [pro|lite] [depth] [seconds] [-- EMULATOR-OPTIONS...]
//
// The VexloPro runs at 200 MHz, the Vexlo Lite at 40 MHz; the default depth
// is 1000, the default run 5 s for each server. Everything after "--" goes
// to vexlo-emu, which morvane runs under (vexlo-emu --help lists it; --model
// is the bench's own).

#include "emulator_args.h"
#include "scope_client.h"
#include "served_morvane.h"
#include "twinlan_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Analyzer {
    const char* model;
    const char* name;
    std::uint64_t rate_hz;
};

constexpr Analyzer pro{"pro", "VexloPro", 200'000'000};
constexpr Analyzer lite{"lite", "Vexlo Lite", 40'000'000};

void print_usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [pro|lite] [depth] [seconds] [-- EMULATOR-OPTIONS...]\n"
                 "\n"
                 "Waveforms per second as the scope client sees them: morvane under vexlo-emu (paced),\n"
                 "driven over TCP with the client's connect sequence and its loop of ARMED?, readiness\n"
                 "byte, header and block. Two servers run one after the other, first without a trigger\n"
                 "source, then with TRIG:SOU D0 (rising), as the client sets it; the figures are printed\n"
                 "side by side.\n"
                 "\n"
                 "  pro|lite      the VexloPro at 200 MHz (default) or the Vexlo Lite at 40 MHz\n"
                 "  depth         samples per waveform (default 1000)\n"
                 "  seconds       each server's run (default 5)\n"
                 "  --help        this text\n"
                 "  -- OPTIONS    the rest goes to vexlo-emu (see vexlo-emu --help), except --model,\n"
                 "                which is the bench's\n",
                 program);
}

struct Run {
    int waveforms = 0;
    int empty = 0;  // answers without samples
    double seconds = 0;
};

// One server, one client session: the client's connect sequence, then its
// loop for the run's time.
std::optional<Run> run_client(const Analyzer& analyzer, std::uint64_t depth, double seconds, bool triggered,
                              const std::vector<std::string>& emulator_options) {
    // The link stalls now and then, as a real bus's does.
    std::vector<std::string> options{"--model", analyzer.model, "--link-stalls"};
    options.insert(options.end(), emulator_options.begin(), emulator_options.end());
    const std::uint16_t port = morvane_test::free_port_pair();
    const auto server = e2e_bench::start_served_morvane(options, port);
    if (!server)
        return std::nullopt;
    morvane_test::TwinlanClient client(port);
    std::string chans;
    for (const auto& query : e2e_bench::scope_client_queries()) {
        const std::string reply = client.query(query);
        if (query == "CHANS?")
            chans = reply;
    }
    for (const auto& line : e2e_bench::scope_client_settings(analyzer.rate_hz, depth, chans, triggered))
        client.send(line);

    Run run;
    const auto run_time = std::chrono::duration<double>(seconds);
    const auto begin = Clock::now();
    while (Clock::now() - begin < run_time) {
        client.request();
        const auto header = client.read_header();
        client.discard_block(header);
        if (header.sample_count == depth)
            ++run.waveforms;
        else
            ++run.empty;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    client.send("STOP");
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = e2e_bench::split_bench_args(argc, argv);
    for (const auto& arg : args.own)
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout, argv[0]);
            return 0;
        }
    const auto& own = args.own;
    const bool is_lite = !own.empty() && own[0] == "lite";
    const std::size_t first_number = !own.empty() && (own[0] == "pro" || own[0] == "lite") ? 1 : 0;
    const Analyzer analyzer = is_lite ? lite : pro;
    const std::uint64_t depth =
        own.size() > first_number ? std::strtoull(own[first_number].c_str(), nullptr, 10) : 1000;
    const double seconds = own.size() > first_number + 1 ? std::atof(own[first_number + 1].c_str()) : 5.0;
    if (depth == 0 || !(seconds > 0) || own.size() > first_number + 2) {
        print_usage(stderr, argv[0]);
        return 2;
    }
    if (const auto refused = e2e_bench::refuse_emulator_options(args.emulator)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], refused->c_str());
        return 2;
    }

    std::optional<Run> runs[2];
    for (const bool triggered : {false, true}) {
        runs[triggered] = run_client(analyzer, depth, seconds, triggered, args.emulator);
        if (!runs[triggered])
            return 1;
    }

    std::printf("continuous, depth %llu at %llu MHz, %s (emulated), the client's loop over TCP\n",
                static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(analyzer.rate_hz / 1'000'000), analyzer.name);
    std::printf("emulator options: %s\n", e2e_bench::describe_emulator_options(args.emulator).c_str());
    std::printf("  %-34s %12s %10s %10s %10s %16s\n", "", "waveforms/s", "waveforms", "seconds", "ms each",
                "without samples");
    for (const bool triggered : {false, true}) {
        const Run& run = *runs[triggered];
        std::printf("  %-34s %12.1f %10d %10.2f %10.3f %16d\n", e2e_bench::path_label(triggered),
                    run.waveforms / run.seconds, run.waveforms, run.seconds,
                    run.waveforms > 0 ? 1e3 * run.seconds / run.waveforms : 0.0, run.empty);
    }
    return runs[0]->waveforms > 0 && runs[1]->waveforms > 0 ? 0 : 1;
}
