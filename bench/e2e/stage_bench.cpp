// Waveforms per second in continuous mode on an emulated analyzer (paced),
// on the scope client's path: the VexloPro at 200 MHz, or with "lite" the
// Vexlo Lite at 40 MHz, at a depth of 1000 or the one given, with the time
// each capture spends in each stage: the previous capture's end (the stop
// and the drain of what the device held), transfer-size training,
// streaming, hand-off to the data thread and sending to a loopback client.
//
// The client's connect sequence goes through the server's own command
// handling: LAYOUT?, *IDN?, CHANS?, RATES?, DEPTHS?, then the rate, the
// depth, each digital channel switched on, the trigger (TRIG:SOU D0, a
// rising edge, TRIG:DELAY 1 ms) and START; then ARMED? before each
// readiness byte. Each analyzer is measured twice in one run, with the same
// depth and rate: first without TRIG:SOU, then with it, as the client always
// sends it; the emulator's default signal (counter) has D0 rise at once.
//
// A rare edge (--rare-edge PERIOD) is a trigger whose edge comes long after
// each run starts: D0 a square wave of PERIOD samples (rare_edge.h), with
// only the trigger measured. Each waveform's time is the wait for the edge,
// which follows from the signal, plus the rest. The wait assumes that
// TRIG:DELAY sets the pre-trigger span (its time at the rate, within the
// depth) and that the trigger is armed once that span has been sampled; the
// device's share of the time includes it.
//
// Each stage's time is split three ways. The device's (device_waits.h says
// which waits are): its control transfers' latency, the data's own
// duration, the Lite's stop and the drain of what a stopped device holds.
// The emulator's: the host's threads waiting inside usbfs requests, which
// under umockdev are round trips over a socket to the emulator's thread
// (writing bulk data into the host's memory included) where a kernel
// answers in microseconds. The host's: the rest, while neither is under
// way: the server, libsigrok and the driver. Spans that overlap, on one
// thread or several, count once.
//
//     e2e_stage_bench [--seconds S] [--rare-edge PERIOD] [pro|lite] [depth] [-- EMULATOR-OPTIONS...]
//     e2e_stage_bench --all [--seconds S] [--rare-edge PERIOD] [-- EMULATOR-OPTIONS...]
//
// --all measures the VexloPro at depths 1000, 1 M and 10 M and the Lite at
// 1000, then both at 1000 with a rare edge (of 4000000 samples unless
// --rare-edge gives a period), and ends with a table of every case and one
// of the rare edges. --seconds: each phase's run (5 s by default, 2 s with a
// rare edge, whose waveforms come slowly). Everything after "--" goes to the
// emulator as vexlo-emu takes it (vexlo-emu --help lists it; --model is the
// bench's own, and --signal too with a rare edge), parsed by vexlo-emu's own
// parser, so every option it knows works here unchanged; the link rate and
// stop delay the bench books follow from the result.
//
// With STAGE_TRACE=N in the environment it also prints each phase's N-th
// capture's log lines, each with its time from that capture's start.
//
// Runs in one process: the emulator, SigrokDevice and the data thread, with
// the stage boundaries taken from the time-stamped log lines of the device,
// the data thread and the driver. Re-runs itself under umockdev's preload,
// with the library that vexlo-emu preloads into the command it runs.

#include "busy_spans.h"
#include "device_waits.h"
#include "emulator_args.h"
#include "host_cpu.h"
#include "launcher.h"
#include "log.h"
#include "rare_edge.h"
#include "scope_client.h"
#include "scpi_handler.h"
#include "server.h"
#include "sigrok_device.h"
#include "stage_split.h"
#include "twinlan.h"
#include "usbfs_request_time.h"
#include "vexlo_emu/device_limits.h"
#include "vexlo_emu/emulator.h"

#include <spdlog/sinks/base_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using stage_bench::Clock;
using stage_bench::Coverage;

struct Analyzer {
    vexlo_emu::Model model;
    const char* option;  // as --model names it
    const char* name;
    std::uint64_t rate_hz;
    std::size_t frame_bytes;  // at the model's default channel count
    double wire_bytes_per_s;  // what its wire moves at most
    double link_bytes_per_s;  // what its link moves by default
};

constexpr Analyzer pro{vexlo_emu::Model::Pro, "pro", "VexloPro", 200'000'000, 2, vexlo_emu::kProWireBytesPerS,
                       vexlo_emu::kProLinkBytesPerS};
constexpr Analyzer lite{vexlo_emu::Model::Lite, "lite", "Vexlo Lite", 40'000'000, 1, vexlo_emu::kLiteWireBytesPerS,
                        vexlo_emu::kLiteLinkBytesPerS};

struct Case {
    const Analyzer* analyzer;
    std::uint64_t depth;
    // The period of D0's square wave, for a rare edge.
    std::optional<std::uint64_t> rare_edge = std::nullopt;
};

constexpr std::array all_cases{Case{&pro, 1000}, Case{&pro, 1'000'000}, Case{&pro, 10'000'000}, Case{&lite, 1000}};

struct Options {
    bool all = false;
    // Each phase's run, when given.
    std::optional<std::chrono::duration<double>> run_time;
    Case single{&pro, 1000};
    std::vector<std::string> emulator;
};

// --all's cases, then its rare edges, with the period --rare-edge gives, if it does.
std::vector<Case> every_case(const Options& options) {
    std::vector<Case> cases(all_cases.begin(), all_cases.end());
    for (const Analyzer* analyzer : {&pro, &lite})
        cases.push_back({analyzer, 1000, options.single.rare_edge.value_or(e2e_bench::rare_edge_period)});
    return cases;
}

std::chrono::duration<double> run_time(const Case& c, const Options& options) {
    return options.run_time.value_or(std::chrono::duration<double>(c.rare_edge ? e2e_bench::rare_edge_seconds : 5.0));
}

std::optional<e2e_bench::RareEdge> rare_edge_of(const Case& c) {
    if (!c.rare_edge)
        return std::nullopt;
    return e2e_bench::rare_edge(*c.rare_edge, c.analyzer->rate_hz, c.depth);
}

// Waveforms fetched before the timing starts: the first captures after the
// device is opened or the settings change find out its state, train the
// transfer size and learn the Lite's stop; the figures are of those after.
constexpr int warm_up_waveforms = 3;

void print_usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [--seconds S] [--rare-edge PERIOD] [pro|lite] [depth] [-- EMULATOR-OPTIONS...]\n"
                 "       %s --all [--seconds S] [--rare-edge PERIOD] [-- EMULATOR-OPTIONS...]\n"
                 "\n"
                 "Waveforms per second of morvane's capture path in one process on an emulated analyzer\n"
                 "(paced): the VexloPro at 200 MHz or the Vexlo Lite at 40 MHz, depth 1000 unless given.\n"
                 "The scope client's connect sequence goes through the server's command handling; each\n"
                 "analyzer runs first without a trigger source, then with TRIG:SOU D0 (rising), as the\n"
                 "client sets it, and the two are printed side by side. Each capture's time per stage\n"
                 "and per waveform is split into the device's (control latency, the data's own\n"
                 "duration, the Lite's stop, the drain after a stop), the emulator's (usbfs round\n"
                 "trips) and the host's (the rest).\n"
                 "\n"
                 "With a rare edge, D0 is a square wave of PERIOD samples, low for its first half from\n"
                 "each run's start, and only the trigger is measured: each waveform's time is the wait\n"
                 "for the edge plus the rest. The wait is the first rising edge at or after the\n"
                 "pre-trigger span, over the rate, assuming that TRIG:DELAY (1 ms) sets that span as a\n"
                 "scope's horizontal position does (delay x rate samples, within 0..depth) and that the\n"
                 "trigger is armed only once it has been sampled.\n"
                 "\n"
                 "  --all         the VexloPro at depths 1000, 1000000 and 10000000 and the Lite at 1000,\n"
                 "                then both at 1000 with a rare edge, then a table of every case\n"
                 "  --rare-edge PERIOD\n"
                 "                a rare edge: D0 a square wave of PERIOD samples (vexlo-emu's\n"
                 "                square:0:PERIOD); with --all, its rare edges' period (default\n"
                 "                %llu: the edge 10 ms into each run on the VexloPro, 50 ms on the Lite)\n"
                 "  --seconds S   each phase's run, after %d warm-up waveforms (default 5, with a rare\n"
                 "                edge %g)\n"
                 "  --help        this text\n"
                 "  -- OPTIONS    the rest goes to the emulator as vexlo-emu takes it (see vexlo-emu\n"
                 "                --help), except --model, which is the bench's, and --signal with a\n"
                 "                rare edge\n"
                 "\n"
                 "STAGE_TRACE=N prints each phase's N-th capture's log lines.\n",
                 program, program, static_cast<unsigned long long>(e2e_bench::rare_edge_period), warm_up_waveforms,
                 e2e_bench::rare_edge_seconds);
}

// The options, or the exit status to leave with.
std::variant<Options, int> parse_options(int argc, char** argv) {
    const auto args = e2e_bench::split_bench_args(argc, argv);
    Options options;
    options.emulator = args.emulator;
    int positional = 0;
    for (std::size_t i = 0; i < args.own.size(); ++i) {
        const std::string& arg = args.own[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout, argv[0]);
            return 0;
        }
        if (arg == "--all") {
            options.all = true;
        } else if (arg == "--seconds" && i + 1 < args.own.size()) {
            options.run_time = std::chrono::duration<double>(std::atof(args.own[++i].c_str()));
        } else if (arg == "--rare-edge" && i + 1 < args.own.size()) {
            options.single.rare_edge = e2e_bench::parse_rare_edge_period(args.own[++i]);
            if (!options.single.rare_edge)
                options.single.depth = 0;
        } else if (positional == 0 && (arg == "pro" || arg == "lite")) {
            options.single.analyzer = arg == "pro" ? &pro : &lite;
            ++positional;
        } else if (positional <= 1 && !arg.empty() && arg[0] != '-') {
            options.single.depth = std::strtoull(arg.c_str(), nullptr, 10);
            positional = 2;
        } else {
            options.single.depth = 0;
        }
    }
    if (options.single.depth == 0 || (options.run_time && !(options.run_time->count() > 0))) {
        print_usage(stderr, argv[0]);
        return 2;
    }
    const bool any_rare_edge = options.all || options.single.rare_edge;
    if (const auto refused = e2e_bench::refuse_emulator_options(options.emulator, any_rare_edge)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], refused->c_str());
        return 2;
    }
    return options;
}

// The emulator options a case runs with: those given, then a rare edge's signal.
std::vector<std::string> case_emulator_options(const Case& c, const Options& options) {
    std::vector<std::string> words = options.emulator;
    if (c.rare_edge) {
        const auto signal = e2e_bench::rare_edge_emulator_options(*c.rare_edge);
        words.insert(words.end(), signal.begin(), signal.end());
    }
    return words;
}

// The emulator's configuration as vexlo-emu would run it with these
// options; none, with the reason printed, when it would not.
std::optional<vexlo_emu::EmulatorConfig> emulator_config(const Analyzer& analyzer,
                                                         const std::vector<std::string>& options) {
    // The link stalls now and then, as a real bus's does.
    std::vector<std::string> words{"vexlo-emu", "--model", analyzer.option, "--link-stalls"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--", "true"});
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    auto parsed = vexlo_emu::parse_launcher_args(static_cast<int>(words.size()), argv.data());
    if (!parsed.options)
        return std::nullopt;
    return std::move(parsed.options->config);
}

// The bulk link as the emulator runs it: paced, the given rate up to the
// wire's, else the model's own; unpaced, the given rate or unbounded.
double link_bytes_per_s(const vexlo_emu::EmulatorConfig& config, const Analyzer& analyzer) {
    if (!config.paced)
        return config.link_rate_mbps ? *config.link_rate_mbps * 1e6 : std::numeric_limits<double>::infinity();
    return config.link_rate_mbps ? std::min(*config.link_rate_mbps * 1e6, analyzer.wire_bytes_per_s)
                                 : analyzer.link_bytes_per_s;
}

// How long the Lite samples on once no read waits: its stop delay, or
// without one, until its FIFO is full.
Clock::duration lite_stop_time(const vexlo_emu::EmulatorConfig& config, const Analyzer& analyzer) {
    if (config.lite_stop_after)
        return *config.lite_stop_after;
    const double seconds = static_cast<double>(vexlo_emu::kLiteFifoBytes) /
                           static_cast<double>(analyzer.rate_hz * analyzer.frame_bytes);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::mutex log_mutex;
stage_bench::Log log_lines;
std::atomic<const vexlo_emu::Emulator*> emulator_seen{nullptr};
stage_bench::BusySpans control_spans;

void record(std::string text) {
    const auto now = Clock::now();
    const vexlo_emu::Emulator* emulator = emulator_seen.load();
    const std::uint64_t controls = emulator ? emulator->activity().control_transfers : 0;
    std::lock_guard lock(log_mutex);
    log_lines.push_back({now, controls, std::move(text)});
}

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        record(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Called by libsigrok: nothing may be thrown through it.
int record_libsigrok(void*, int, const char* format, va_list args) noexcept {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    try {
        record(line);
    } catch (...) {
        return SR_ERR;
    }
    return SR_OK;
}

void listen_to(const char* target, const std::shared_ptr<RecordingSink>& sink) {
    auto& logger = morvane_common::log::get(target);
    logger.sinks() = {sink};
    logger.set_level(spdlog::level::debug);
}

bool read_exact(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = recv(fd, bytes, size, 0);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connected loopback pair: the server's end and the client's.
std::pair<int, int> loopback_pair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int server = accept(listener, nullptr, nullptr);
    close(listener);
    // As the twinlan listener sets it on every accepted connection.
    const int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {server, client};
}

// One client session on the device: untriggered or triggered.
struct Phase {
    bool triggered = false;
    int waveforms = 0;
    int empty = 0;  // answers without samples
    Clock::time_point begin;
    Clock::time_point end;
    stage_bench::CpuTimes cpu_before;
    stage_bench::CpuTimes cpu_after;

    double seconds() const { return std::chrono::duration<double>(end - begin).count(); }
};

// A session of the scope client: its connect sequence, then a waveform
// after each ARMED? and readiness byte for the run's time.
Phase run_phase(morvane::SigrokDevice& device, const Analyzer& analyzer, std::uint64_t depth, bool triggered,
                std::chrono::duration<double> run_time) {
    std::string chans;
    for (const auto& query : e2e_bench::scope_client_queries()) {
        const auto reply = morvane_common::answer_scpi_line(query, device);
        if (query == "CHANS?")
            chans = reply.value_or("");
    }
    for (const auto& line : e2e_bench::scope_client_settings(analyzer.rate_hz, depth, chans, triggered))
        morvane_common::answer_scpi_line(line, device);

    const auto [server_fd, client_fd] = loopback_pair();
    std::thread data_thread([&device, fd = server_fd] {
        morvane_common::run_data_thread(morvane_common::TcpStream(morvane_common::FileDescriptor(fd)), device);
    });
    std::vector<std::uint8_t> block;
    std::uint8_t header[38];
    // The samples of one answer; none when the connection ended.
    const auto fetch = [&, fd = client_fd]() -> std::optional<std::uint64_t> {
        morvane_common::answer_scpi_line("ARMED?", device);
        const std::uint8_t ready = 0x4B;
        send(fd, &ready, 1, MSG_NOSIGNAL);
        if (!read_exact(fd, header, sizeof header))
            return std::nullopt;
        std::uint16_t channels = 0;
        std::uint64_t samples = 0;
        std::memcpy(&channels, header + 4, sizeof channels);
        std::memcpy(&samples, header + 6, sizeof samples);
        block.resize(samples * ((channels + 7u) / 8u));
        if (!read_exact(fd, block.data(), block.size()))
            return std::nullopt;
        record("client: block received");
        return samples;
    };
    Phase phase;
    phase.triggered = triggered;
    for (int i = 0; i < warm_up_waveforms; ++i)
        fetch();
    phase.cpu_before = stage_bench::cpu_times();
    phase.begin = Clock::now();
    while (Clock::now() - phase.begin < run_time) {
        const auto samples = fetch();
        if (!samples)
            break;
        if (*samples == depth)
            ++phase.waveforms;
        else
            ++phase.empty;
    }
    phase.end = Clock::now();
    phase.cpu_after = stage_bench::cpu_times();
    // As the server ends a client's session, and readies the device for the next.
    device.request_shutdown();
    shutdown(client_fd, SHUT_RDWR);
    close(client_fd);
    data_thread.join();
    device.reset_for_new_client();
    return phase;
}

// One row of the per-waveform figures.
struct Row {
    bool triggered = false;
    double per_second = 0;
    double total_ms = 0;
    double device_ms = 0;
    double emulator_ms = 0;
    double host_ms = 0;
    double host_cpu_ms = 0;
};

void print_rows_header(const char* first) {
    std::printf("  %-46s %11s %10s %10s %10s %10s %12s\n", first, "waveforms/s", "total ms", "device ms",
                "emulator ms", "host ms", "host CPU ms");
}

void print_row(const std::string& name, const Row& row) {
    std::printf("  %-46s %11.1f %10.3f %10.3f %10.3f %10.3f %12.3f\n", name.c_str(), row.per_second,
                row.total_ms, row.device_ms, row.emulator_ms, row.host_ms, row.host_cpu_ms);
}

// A rare edge's row: the wait for the edge plus the rest, and the rest split
// as a row is; the wait is the device's.
void print_rare_edge_header(const char* first) {
    std::printf("  %-46s %11s %10s %10s %10s %10s %10s %10s\n", first, "waveforms/s", "total ms", "edge ms",
                "rest ms", "device ms", "emulator ms", "host ms");
}

void print_rare_edge_row(const std::string& name, const Row& row, double wait_ms) {
    std::printf("  %-46s %11.1f %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f\n", name.c_str(), row.per_second,
                row.total_ms, wait_ms, row.total_ms - wait_ms, row.device_ms - wait_ms, row.emulator_ms,
                row.host_ms);
}

void print_trace(const stage_bench::Log& log, const Phase& phase, int wanted) {
    int seen = 0;
    Clock::time_point t0{};
    for (const auto& line : log) {
        if (line.at < phase.begin || line.at > phase.end)
            continue;
        if (stage_bench::holds(line.text, "acquire: starting session...") && ++seen == wanted)
            t0 = line.at;
        if (seen == wanted)
            std::printf("%9.1f us  ctl=%llu  %s\n", std::chrono::duration<double, std::micro>(line.at - t0).count(),
                        static_cast<unsigned long long>(line.control_transfers), line.text.c_str());
    }
}

// Prints one phase's stages and whole cycle; its row of the summary.
std::optional<Row> report_phase(const stage_bench::Log& log, const Phase& phase, const stage_bench::Waits& waits,
                                const std::vector<stage_bench::Span>& data_spans) {
    const std::string label = e2e_bench::path_label(phase.triggered);
    std::printf("\n%s: %.1f waveforms per second (%d in %.2f s; %d answers without samples)\n", label.c_str(),
                phase.waveforms / phase.seconds(), phase.waveforms, phase.seconds(), phase.empty);
    if (const char* trace = std::getenv("STAGE_TRACE"))
        print_trace(log, phase, std::atoi(trace));
    const stage_bench::Stages stages = stage_bench::split(log, phase.begin, phase.end, waits);
    if (stages.captures == 0 || phase.waveforms == 0) {
        std::printf("  no capture was seen whole\n");
        return std::nullopt;
    }
    std::printf("per capture, mean of %d:  %16s %12s %12s %12s %9s\n", stages.captures, "total", "device",
                "emulator", "host", "controls");
    const auto print = [](const stage_bench::Stage& stage, double n) {
        std::printf("  %-34s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %9.2f\n", stage.name.c_str(),
                    1e3 * stage.seconds / n, 1e3 * stage.device_seconds / n, 1e3 * stage.emulator_seconds / n,
                    1e3 * (stage.seconds - stage.device_seconds - stage.emulator_seconds) / n,
                    stage.control_transfers / n);
    };
    stage_bench::Stage acquisition{"acquisition (sum of the above)"};
    for (std::size_t i = 0; i < stages.stages.size(); ++i) {
        const stage_bench::Stage& stage = stages.stages[i];
        if (stage.runs == 0)
            continue;
        print(stage, stage.runs);
        if (i < stages.acquisition_stages) {
            acquisition.seconds += stage.seconds / stage.runs;
            acquisition.device_seconds += stage.device_seconds / stage.runs;
            acquisition.emulator_seconds += stage.emulator_seconds / stage.runs;
            acquisition.control_transfers += stage.control_transfers / stage.runs;
        }
        if (i + 1 == stages.acquisition_stages)
            print(acquisition, 1);
    }
    // Over the whole run, the gaps between the stages above included. While
    // the next capture is taken ahead, sending overlaps it: a cycle is then
    // shorter than the stages added up.
    const double n = phase.waveforms;
    const double per_capture = phase.seconds() / n;
    const double device = waits.device_seconds(phase.begin, phase.end) / n;
    const double emulator = waits.emulator_seconds(phase.begin, phase.end) / n;
    Clock::duration data{};
    int streams = 0;
    for (const auto& span : data_spans)
        if (span.from >= phase.begin && span.from <= phase.end) {
            data += span.to - span.from;
            ++streams;
        }
    std::printf("whole cycle: %.3f ms per waveform, of which the device's %.3f ms (the data's own duration %.3f ms "
                "per capture), the emulator's %.3f ms, the host's %.3f ms\n",
                1e3 * per_capture, 1e3 * device,
                streams > 0 ? 1e3 * std::chrono::duration<double>(data).count() / streams : 0.0, 1e3 * emulator,
                1e3 * (per_capture - device - emulator));
    // Host work that ran beside the device's or the emulator's spans is not
    // in the host's share above; its CPU time is.
    const auto per_waveform = [n](std::chrono::nanoseconds after, std::chrono::nanoseconds before) {
        return 1e3 * std::chrono::duration<double>(after - before).count() / n;
    };
    const double host_cpu = per_waveform(phase.cpu_after.host(), phase.cpu_before.host());
    std::printf("CPU per waveform: the host's threads %.3f ms (besides %.3f ms inside usbfs requests: umockdev's "
                "half of the round trips), the emulator's threads %.3f ms\n",
                host_cpu, per_waveform(phase.cpu_after.in_requests, phase.cpu_before.in_requests),
                per_waveform(phase.cpu_after.emulator, phase.cpu_before.emulator));
    return Row{phase.triggered, n / phase.seconds(), 1e3 * per_capture, 1e3 * device, 1e3 * emulator,
               1e3 * (per_capture - device - emulator), host_cpu};
}

std::string case_name(const Case& c) {
    return std::string(c.analyzer->name) + ", depth " + std::to_string(c.depth) +
           (c.rare_edge ? ", rare edge of " + std::to_string(*c.rare_edge) : "");
}

// Runs one analyzer at one depth, untriggered and then triggered (with a
// rare edge triggered only), and prints them; their rows, none when a phase
// failed.
std::optional<std::vector<Row>> run_case(const Case& c, const Options& options) {
    const Analyzer& analyzer = *c.analyzer;
    const auto edge = rare_edge_of(c);
    const auto emulator_options = case_emulator_options(c, options);
    auto parsed = emulator_config(analyzer, emulator_options);
    if (!parsed)
        return std::nullopt;
    vexlo_emu::EmulatorConfig config = std::move(*parsed);
    config.keep_log = false;
    config.on_control_span = [](Clock::time_point from, Clock::time_point to) noexcept {
        try {
            control_spans.add(from, to);
        } catch (...) {
            // Out of memory: the span goes unrecorded.
        }
    };
    const auto case_start = Clock::now();
    auto emulator = vexlo_emu::Emulator::start(config);
    if (!emulator) {
        std::fprintf(stderr, "emulator: %s\n", emulator.error().message.c_str());
        return std::nullopt;
    }
    emulator_seen = emulator.value().get();
    std::vector<Phase> phases;
    {
        auto opened = morvane::SigrokDevice::open("tandrel-vexlo-analyzer", std::nullopt, morvane::AdcMode{});
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
            emulator_seen = nullptr;
            return std::nullopt;
        }
        auto device = std::move(opened).value();
        const auto sink = std::make_shared<RecordingSink>();
        listen_to("morvane::sigrok_device", sink);
        listen_to("morvane_common::server", sink);
        sr_log_callback_set(record_libsigrok, nullptr);
        sr_log_loglevel_set(SR_LOG_DBG);
        // Without a trigger a rare edge's case is the plain one.
        for (const bool triggered : {false, true})
            if (triggered || !edge)
                phases.push_back(run_phase(*device, analyzer, c.depth, triggered, run_time(c, options)));
    }
    // The device's libusb context is gone; the analyzers can go too.
    emulator_seen = nullptr;
    emulator.value().reset();
    sr_log_callback_set_default();

    stage_bench::Log log;
    {
        std::lock_guard lock(log_mutex);
        for (const auto& line : log_lines)
            if (line.at >= case_start)
                log.push_back(line);
    }
    std::vector<stage_bench::BulkRead> reads;
    for (const auto& read : stage_bench::bulk_reads())
        if (read.submitted >= case_start)
            reads.push_back(read);
    const bool is_lite = analyzer.model == vexlo_emu::Model::Lite;
    const double inf = std::numeric_limits<double>::infinity();
    const stage_bench::DeviceRates rates{
        .run_bytes = (edge ? edge->samples_until_whole(c.depth) : c.depth) * analyzer.frame_bytes,
        .sample_bytes_per_s = config.paced ? static_cast<double>(analyzer.rate_hz * analyzer.frame_bytes) : inf,
        .link_bytes_per_s = link_bytes_per_s(config, analyzer),
        .stop_delay = is_lite ? std::optional<Clock::duration>(lite_stop_time(config, analyzer)) : std::nullopt};
    auto device_waits = stage_bench::device_waits(log, control_spans.taken(), std::move(reads), rates);
    std::vector<stage_bench::Span> all_spans = device_waits.spans;
    for (const auto& span : stage_bench::usbfs_requests().taken())
        all_spans.push_back(span);
    const stage_bench::Waits waits{Coverage(std::move(device_waits.spans)), Coverage(std::move(all_spans))};

    std::printf("\n=== continuous, depth %llu at %llu MHz, %s (emulated, %s, control latency %lld us, ",
                static_cast<unsigned long long>(c.depth), static_cast<unsigned long long>(analyzer.rate_hz / 1'000'000),
                analyzer.name, config.paced ? "paced" : "unpaced",
                static_cast<long long>(config.control_latency.count()));
    if (std::isfinite(rates.link_bytes_per_s))
        std::printf("link %.0f MB/s)\n", rates.link_bytes_per_s / 1e6);
    else
        std::printf("unlimited link)\n");
    std::printf("emulator options: %s\n", e2e_bench::describe_emulator_options(emulator_options).c_str());
    if (edge)
        std::printf("rare edge: %s\n", e2e_bench::describe_rare_edge(*edge).c_str());
    if (is_lite)
        std::printf("the Lite samples on for %.1f ms after a capture's last read (%s), then sends what it holds\n",
                    std::chrono::duration<double, std::milli>(lite_stop_time(config, analyzer)).count(),
                    config.lite_stop_after ? "its stop delay" : "until its FIFO is full");
    std::vector<Row> rows;
    for (const Phase& phase : phases) {
        const auto row = report_phase(log, phase, waits, device_waits.data);
        if (!row)
            return std::nullopt;
        rows.push_back(*row);
    }
    if (edge) {
        std::printf("\nper waveform, the wait for the edge plus the rest (the rest's device, emulator and host "
                    "shares):\n");
        print_rare_edge_header("");
        print_rare_edge_row(e2e_bench::path_label(true), rows.front(), 1e3 * edge->wait_seconds);
        return rows;
    }
    std::printf("\nper waveform, side by side:\n");
    print_rows_header("");
    for (const Row& row : rows)
        print_row(e2e_bench::path_label(row.triggered), row);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const Options& options = std::get<Options>(parsed);
    const std::vector<Case> cases = options.all ? every_case(options) : std::vector<Case>{options.single};
    // Emulator options it would refuse are refused before anything starts.
    for (const Case& c : cases)
        if (!emulator_config(*c.analyzer, case_emulator_options(c, options)))
            return 2;

    if (!vexlo_emu::preload_active()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 1;
        self[n] = '\0';
        // As vexlo-emu runs its command: in front of umockdev's preload, the
        // library that spares each request umockdev's sleep and copies the
        // reaped data in the reaping thread, as the kernel does.
        vexlo_emu::add_to_preload("libumockdev-preload.so.0");
        vexlo_emu::add_to_preload(VEXLO_USBFS_PRELOAD);
        std::vector<char*> args{self};
        args.insert(args.end(), argv + 1, argv + argc);
        args.push_back(nullptr);
        execv(self, args.data());
        std::perror(self);
        return 1;
    }

    std::vector<std::pair<std::string, Row>> table;
    std::vector<std::pair<const Case*, Row>> rare_edges;
    for (const Case& c : cases) {
        const auto rows = run_case(c, options);
        if (!rows)
            return 1;
        for (const Row& row : *rows) {
            if (c.rare_edge)
                rare_edges.emplace_back(&c, row);
            else
                table.emplace_back(case_name(c), row);
        }
    }
    if (options.all) {
        std::printf("\n=== every case, per waveform (emulator options: %s)\n",
                    e2e_bench::describe_emulator_options(options.emulator).c_str());
        print_rows_header("");
        for (const auto& [name, row] : table)
            print_row(name + (row.triggered ? ", triggered" : ", untriggered"), row);
        std::printf("\n=== rare edges, triggered, per waveform: the wait for the edge plus the rest\n");
        print_rare_edge_header("");
        for (const auto& [c, row] : rare_edges)
            print_rare_edge_row(case_name(*c), row, 1e3 * rare_edge_of(*c)->wait_seconds);
    }
    return 0;
}
