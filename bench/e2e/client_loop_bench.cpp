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
// With --rare-edge PERIOD, one server runs with the trigger only and D0 a
// square wave of PERIOD samples (rare_edge.h), whose edge comes long after
// each run starts; each waveform's time is printed as the wait for the
// edge, which follows from the signal, plus the rest. The wait assumes that
// TRIG:DELAY sets the pre-trigger span (its time at the rate, within the
// depth) and that the trigger is armed once that span has been sampled.
//
//     e2e_client_loop_bench [--rare-edge PERIOD] [pro|lite] [depth] [seconds] [-- EMULATOR-OPTIONS...]
//
// The VexloPro runs at 200 MHz, the Vexlo Lite at 40 MHz; the default depth
// is 1000, the default run 5 s for each server (2 s with a rare edge, whose
// waveforms come slowly). Everything after "--" goes to vexlo-emu, which
// morvane runs under (vexlo-emu --help lists it; --model is the bench's own,
// and --signal too with a rare edge).

#include "emulator_args.h"
#include "rare_edge.h"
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
                 "usage: %s [--rare-edge PERIOD] [pro|lite] [depth] [seconds] [-- EMULATOR-OPTIONS...]\n"
                 "\n"
                 "Waveforms per second as the scope client sees them: morvane under vexlo-emu (paced),\n"
                 "driven over TCP with the client's connect sequence and its loop of ARMED?, readiness\n"
                 "byte, header and block. Two servers run one after the other, first without a trigger\n"
                 "source, then with TRIG:SOU D0 (rising), as the client sets it; the figures are printed\n"
                 "side by side.\n"
                 "\n"
                 "With a rare edge, one server runs with the trigger only and D0 a square wave of PERIOD\n"
                 "samples, low for its first half from each run's start: each waveform's time is the\n"
                 "wait for the edge plus the rest. The wait is the first rising edge at or after the\n"
                 "pre-trigger span, over the rate, assuming that TRIG:DELAY (1 ms) sets that span as a\n"
                 "scope's horizontal position does (delay x rate samples, within 0..depth) and that the\n"
                 "trigger is armed only once it has been sampled.\n"
                 "\n"
                 "  --rare-edge PERIOD\n"
                 "                a rare edge: D0 a square wave of PERIOD samples (vexlo-emu's\n"
                 "                square:0:PERIOD; %llu has the edge 10 ms into each run on the\n"
                 "                VexloPro, 50 ms on the Lite)\n"
                 "  pro|lite      the VexloPro at 200 MHz (default) or the Vexlo Lite at 40 MHz\n"
                 "  depth         samples per waveform (default 1000)\n"
                 "  seconds       each server's run (default 5, with a rare edge %g)\n"
                 "  --help        this text\n"
                 "  -- OPTIONS    the rest goes to vexlo-emu (see vexlo-emu --help), except --model,\n"
                 "                which is the bench's, and --signal with a rare edge\n",
                 program, static_cast<unsigned long long>(e2e_bench::rare_edge_period),
                 e2e_bench::rare_edge_seconds);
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

// One server with the trigger only and D0's rare edge; prints its figures.
int run_rare_edge(const Analyzer& analyzer, std::uint64_t depth, double seconds, std::uint64_t period,
                  std::vector<std::string> emulator_options) {
    const auto signal = e2e_bench::rare_edge_emulator_options(period);
    emulator_options.insert(emulator_options.end(), signal.begin(), signal.end());
    const auto run = run_client(analyzer, depth, seconds, true, emulator_options);
    if (!run)
        return 1;
    const e2e_bench::RareEdge edge = e2e_bench::rare_edge(period, analyzer.rate_hz, depth);
    std::printf("continuous, depth %llu at %llu MHz, %s (emulated), the client's loop over TCP\n",
                static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(analyzer.rate_hz / 1'000'000), analyzer.name);
    std::printf("emulator options: %s\n", e2e_bench::describe_emulator_options(emulator_options).c_str());
    std::printf("rare edge: %s\n", e2e_bench::describe_rare_edge(edge).c_str());
    std::printf("  %-34s %12s %10s %10s %10s %10s %10s %16s\n", "", "waveforms/s", "waveforms", "seconds",
                "ms each", "edge ms", "rest ms", "without samples");
    const double each_ms = run->waveforms > 0 ? 1e3 * run->seconds / run->waveforms : 0.0;
    const double wait_ms = 1e3 * edge.wait_seconds;
    std::printf("  %-34s %12.1f %10d %10.2f %10.3f %10.3f %10.3f %16d\n", e2e_bench::path_label(true),
                run->waveforms / run->seconds, run->waveforms, run->seconds, each_ms, wait_ms,
                run->waveforms > 0 ? each_ms - wait_ms : 0.0, run->empty);
    return run->waveforms > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = e2e_bench::split_bench_args(argc, argv);
    std::vector<std::string> own;
    std::optional<std::uint64_t> rare_edge;
    bool bad_rare_edge = false;
    for (std::size_t i = 0; i < args.own.size(); ++i) {
        const std::string& arg = args.own[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout, argv[0]);
            return 0;
        }
        if (arg == "--rare-edge") {
            rare_edge = i + 1 < args.own.size() ? e2e_bench::parse_rare_edge_period(args.own[++i]) : std::nullopt;
            bad_rare_edge = !rare_edge;
        } else {
            own.push_back(arg);
        }
    }
    const bool is_lite = !own.empty() && own[0] == "lite";
    const std::size_t first_number = !own.empty() && (own[0] == "pro" || own[0] == "lite") ? 1 : 0;
    const Analyzer analyzer = is_lite ? lite : pro;
    const std::uint64_t depth =
        own.size() > first_number ? std::strtoull(own[first_number].c_str(), nullptr, 10) : 1000;
    const double default_seconds = rare_edge ? e2e_bench::rare_edge_seconds : 5.0;
    const double seconds =
        own.size() > first_number + 1 ? std::atof(own[first_number + 1].c_str()) : default_seconds;
    if (bad_rare_edge || depth == 0 || !(seconds > 0) || own.size() > first_number + 2) {
        print_usage(stderr, argv[0]);
        return 2;
    }
    if (const auto refused = e2e_bench::refuse_emulator_options(args.emulator, rare_edge.has_value())) {
        std::fprintf(stderr, "%s: %s\n", argv[0], refused->c_str());
        return 2;
    }
    if (rare_edge)
        return run_rare_edge(analyzer, depth, seconds, *rare_edge, args.emulator);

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
