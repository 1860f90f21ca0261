// Waveforms per second in continuous mode on an emulated analyzer (paced):
// the VexloPro at 200 MHz, or with "lite" the Vexlo Lite at 40 MHz, at a
// depth of 1000 or the one given second, with the time each capture spends
// in each stage: control transfers, transfer-size training, streaming,
// hand-off to the data thread and sending to a loopback client.
//
// Each stage's time is split three ways. The device's: its control
// transfers from submission to completion (the bus's latency), and from the
// streaming stage's start the data's own duration (depth / rate), before
// which no capture can be whole; for the Lite, from the end of a capture's
// reads, what its protocol needs before the next capture can start (it
// samples on until no read has waited for the stop delay, then what it
// holds must come over its link). The emulator's: the host's threads waiting
// inside usbfs requests, which under umockdev are round trips over a socket
// to the emulator's thread (writing bulk data into the host's memory
// included) where a kernel answers in microseconds. The host's: the rest,
// while neither is under way: the server, libsigrok and the driver. Spans
// that overlap, on one thread or several, count once.
//
//     e2e_stage_bench [pro|lite] [depth]
//
// With STAGE_TRACE=N in the environment it also prints the N-th capture's
// log lines, each with its time from that capture's start.
//
// Runs in one process: the emulator, SigrokDevice and the data thread, with
// the stage boundaries taken from the time-stamped log lines of the device,
// the data thread and the driver. Re-runs itself under umockdev's preload,
// with the library that vexlo-emu preloads into the command it runs.

#include "busy_spans.h"
#include "host_cpu.h"
#include "log.h"
#include "server.h"
#include "sigrok_device.h"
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

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using stage_bench::Clock;
using stage_bench::Coverage;

constexpr std::uint64_t default_depth = 1000;

struct Analyzer {
    vexlo_emu::Model model;
    const char* name;
    std::uint64_t rate_hz;
    std::size_t frame_bytes;  // at the model's default channel count
    double link_bytes_per_s;
    std::uint64_t fifo_bytes;
};

constexpr Analyzer pro{vexlo_emu::Model::Pro, "VexloPro", 200'000'000, 2, vexlo_emu::kProLinkBytesPerS,
                       vexlo_emu::kProFifoBytes};
constexpr Analyzer lite{vexlo_emu::Model::Lite, "Vexlo Lite", 40'000'000, 1, vexlo_emu::kLiteLinkBytesPerS,
                        vexlo_emu::kLiteFifoBytes};

// What the Lite needs after a capture's last read before it can run again:
// it samples on for the stop delay, then drains what it holds over its link.
std::chrono::duration<double> lite_drain_need(const Analyzer& analyzer, std::chrono::duration<double> stop_delay) {
    const double held = std::min(stop_delay.count() * static_cast<double>(analyzer.rate_hz * analyzer.frame_bytes),
                                 static_cast<double>(analyzer.fifo_bytes));
    return stop_delay + std::chrono::duration<double>(held / analyzer.link_bytes_per_s);
}

constexpr auto run_time = std::chrono::seconds(5);
// Waveforms fetched before the timing starts: the first captures after the
// device is opened find out its state, train the transfer size and learn
// the Lite's stop; the figures are of the captures that follow.
constexpr int warm_up_waveforms = 3;

struct Event {
    Clock::time_point at;
    vexlo_emu::Activity device;
    std::string text;
};

std::mutex events_mutex;
std::vector<Event> events;
const vexlo_emu::Emulator* emulator_seen = nullptr;
stage_bench::BusySpans control_spans;

void record(std::string text) {
    const auto now = Clock::now();
    const vexlo_emu::Activity device = emulator_seen ? emulator_seen->activity() : vexlo_emu::Activity{};
    std::lock_guard lock(events_mutex);
    events.push_back({now, device, std::move(text)});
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

bool holds(const std::string& text, const char* mark) {
    return text.find(mark) != std::string::npos;
}

// Where the host waited: for the device alone, and for the device or the
// emulator's answer.
struct Waits {
    Coverage device;
    Coverage device_or_emulator;

    double device_seconds(Clock::time_point from, Clock::time_point to) const {
        return std::chrono::duration<double>(device.within(from, to)).count();
    }
    double emulator_seconds(Clock::time_point from, Clock::time_point to) const {
        return std::chrono::duration<double>(device_or_emulator.within(from, to) - device.within(from, to))
            .count();
    }
};

struct Stage {
    std::string name;
    double seconds = 0;           // in total, over every complete capture
    double device_seconds = 0;    // of which the device's
    double emulator_seconds = 0;  // and the emulator's
    std::uint64_t control_transfers = 0;
    int runs = 0;               // the captures it was added up over
};

// The stages in the order a capture passes them: its acquisition's, then its
// sending.
struct Stages {
    std::vector<Stage> stages;
    std::size_t acquisition_stages = 0;
    int captures = 0;
};

// Adds up the stages between marks that follow one another in the log, over
// every run of the chain from its first mark to its last; a first mark
// starts the chain afresh. The marks of one capture's acquisition and those
// of another's sending interleave while the next capture is taken ahead, so
// each chain is followed on its own.
void add_chain(const std::vector<Event>& log, const std::vector<std::pair<const char*, const char*>>& marks,
               Clock::time_point since, Clock::time_point until, const Waits& waits, Stages& stages) {
    const std::size_t first_stage = stages.stages.size();
    for (std::size_t i = 0; i + 1 < marks.size(); ++i)
        stages.stages.push_back({marks[i].second});
    std::vector<const Event*> at(marks.size());
    std::size_t next = 0;
    int runs = 0;
    for (const auto& event : log) {
        if (event.at < since)
            continue;
        if (event.at > until)
            break;
        if (holds(event.text, marks[0].first))
            next = 0;
        if (next < marks.size() && holds(event.text, marks[next].first)) {
            at[next] = &event;
            if (++next == marks.size()) {
                for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
                    Stage& stage = stages.stages[first_stage + i];
                    stage.seconds += std::chrono::duration<double>(at[i + 1]->at - at[i]->at).count();
                    stage.device_seconds += waits.device_seconds(at[i]->at, at[i + 1]->at);
                    stage.emulator_seconds += waits.emulator_seconds(at[i]->at, at[i + 1]->at);
                    stage.control_transfers +=
                        at[i + 1]->device.control_transfers - at[i]->device.control_transfers;
                }
                ++runs;
            }
        }
    }
    // Per capture: each stage's sum is divided by its own chain's count.
    for (std::size_t i = first_stage; i < stages.stages.size(); ++i)
        stages.stages[i].runs = runs;
}

Stages split(const std::vector<Event>& log, Clock::time_point since, const Waits& waits) {
    // Captures still running when the client had its last waveform are left
    // out: the last of them is cut short at the end.
    Clock::time_point until = Clock::time_point::min();
    for (const auto& event : log)
        if (holds(event.text, "client: block received"))
            until = event.at;
    Stages stages;
    add_chain(log,
              {
                  {"acquire: starting session...", "previous end, drain (Lite)"},
                  {": Need ", "training"},
                  {": Fit: ", "transfers and run submitted"},
                  {"acquire: session started", "streaming"},
                  // The driver's progress line for the transfer that made the capture whole.
                  {"(100.00%)", "end sent, transfers freed"},
                  {"Datafeed: SR_DF_END", ""},
              },
              since, until, waits, stages);
    const std::size_t streaming = 3;
    stages.captures = stages.stages[streaming].runs;
    stages.acquisition_stages = stages.stages.size();
    // A capture taken ahead waits here for the request that takes it, and
    // its sending then waits for the start of the capture after it.
    add_chain(log, {{"Datafeed: SR_DF_END", "hand-off (request, next start)"}, {"Delivering waveform", ""}},
              since, until, waits, stages);
    add_chain(log, {{"Delivering waveform", "sending"}, {"client: block received", ""}}, since, until,
              waits, stages);
    return stages;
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

}  // namespace

int main(int argc, char** argv) {
    const Analyzer analyzer = argc > 1 && std::strcmp(argv[1], "lite") == 0 ? lite : pro;
    const std::uint64_t depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : default_depth;
    if (depth == 0) {
        std::fprintf(stderr, "usage: %s [pro|lite] [depth]\n", argv[0]);
        return 2;
    }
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

    vexlo_emu::EmulatorConfig config;
    config.devices.push_back({.model = analyzer.model, .serial = "BENCH-1"});
    config.keep_log = false;
    config.on_control_span = [](Clock::time_point from, Clock::time_point to) noexcept {
        try {
            control_spans.add(from, to);
        } catch (...) {
            // Out of memory: the span goes unrecorded.
        }
    };
    auto emulator = vexlo_emu::Emulator::start(config);
    if (!emulator) {
        std::fprintf(stderr, "emulator: %s\n", emulator.error().message.c_str());
        return 1;
    }
    emulator_seen = emulator.value().get();
    auto opened = morvane::SigrokDevice::open("tandrel-vexlo-analyzer", std::nullopt,
                                              morvane::AdcMode{});
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto device = std::move(opened).value();
    if (!device->set_rate(analyzer.rate_hz) || !device->set_depth(depth)) {
        std::fprintf(stderr, "the device refused the rate or the depth\n");
        return 1;
    }

    const auto sink = std::make_shared<RecordingSink>();
    listen_to("morvane::sigrok_device", sink);
    listen_to("morvane_common::server", sink);
    sr_log_callback_set(record_libsigrok, nullptr);
    sr_log_loglevel_set(SR_LOG_DBG);

    const auto [server_fd, client_fd] = loopback_pair();
    std::thread data_thread([&, fd = server_fd] {
        morvane_common::run_data_thread(
            morvane_common::TcpStream(morvane_common::FileDescriptor(fd)), *device);
    });
    device->start();

    std::vector<std::uint8_t> block(depth * analyzer.frame_bytes);
    std::uint8_t header[38];
    // The samples of one answer; none when the connection ended.
    const auto fetch = [&, fd = client_fd]() -> std::optional<std::uint64_t> {
        const std::uint8_t ready = 0x4B;
        send(fd, &ready, 1, MSG_NOSIGNAL);
        std::uint64_t samples = 0;
        if (!read_exact(fd, header, sizeof header))
            return std::nullopt;
        std::memcpy(&samples, header + 6, sizeof samples);
        if (!read_exact(fd, block.data(), samples * analyzer.frame_bytes))
            return std::nullopt;
        record("client: block received");
        return samples;
    };
    for (int i = 0; i < warm_up_waveforms; ++i)
        fetch();
    int waveforms = 0;
    const stage_bench::CpuTimes cpu_before = stage_bench::cpu_times();
    const auto begin = Clock::now();
    while (Clock::now() - begin < run_time) {
        const auto samples = fetch();
        if (!samples)
            break;
        if (*samples == depth)
            ++waveforms;
    }
    const auto end = Clock::now();
    const stage_bench::CpuTimes cpu_after = stage_bench::cpu_times();
    const std::chrono::duration<double> elapsed = end - begin;
    device->request_shutdown();
    shutdown(client_fd, SHUT_RDWR);
    close(client_fd);
    data_thread.join();
    sr_log_callback_set_default();

    std::vector<Event> log;
    {
        std::lock_guard lock(events_mutex);
        log = events;
    }
    if (const char* trace = std::getenv("STAGE_TRACE")) {
        int seen = 0;
        const int wanted = std::atoi(trace);
        Clock::time_point t0{};
        for (const auto& e : log) {
            if (holds(e.text, "acquire: starting session..."))
                if (++seen == wanted)
                    t0 = e.at;
            if (seen == wanted)
                std::printf("%9.1f us  ctl=%llu  %s\n", std::chrono::duration<double, std::micro>(e.at - t0).count(),
                            static_cast<unsigned long long>(e.device.control_transfers), e.text.c_str());
        }
    }
    const double data_seconds = static_cast<double>(depth) / static_cast<double>(analyzer.rate_hz);
    const auto data_duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(data_seconds));
    const bool is_lite = analyzer.model == vexlo_emu::Model::Lite;
    const auto drain_need =
        std::chrono::duration_cast<Clock::duration>(lite_drain_need(analyzer, config.lite_stop_delay));
    std::vector<stage_bench::Span> device_spans = control_spans.taken();
    for (const auto& event : log) {
        if (holds(event.text, "acquire: session started"))
            device_spans.push_back({event.at, event.at + data_duration});
        if (is_lite && holds(event.text, ": Freed "))
            device_spans.push_back({event.at, event.at + drain_need});
    }
    std::vector<stage_bench::Span> all_spans = device_spans;
    for (const auto& span : stage_bench::usbfs_requests().taken())
        all_spans.push_back(span);
    const Waits waits{Coverage(std::move(device_spans)), Coverage(std::move(all_spans))};
    const Stages stages = split(log, begin, waits);
    std::printf("continuous, depth %llu at %llu MHz, %s (emulated, paced, control latency %lld us)\n",
                static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(analyzer.rate_hz / 1'000'000), analyzer.name,
                static_cast<long long>(config.control_latency.count()));
    if (is_lite)
        std::printf("its protocol needs %.3f ms after each capture's last read: sampling on for the %lld ms stop "
                    "delay, then draining what it holds over its %.0f MB/s link\n",
                    1e3 * std::chrono::duration<double>(drain_need).count(),
                    static_cast<long long>(config.lite_stop_delay.count()), analyzer.link_bytes_per_s / 1e6);
    std::printf("waveforms per second: %.1f (%d in %.2f s)\n", waveforms / elapsed.count(), waveforms,
                elapsed.count());
    if (stages.captures == 0)
        return 1;
    std::printf("per capture, mean of %d: %10s %12s %12s %12s %9s\n", stages.captures, "total", "device",
                "emulator", "host", "controls");
    const auto print = [](const Stage& stage, double n) {
        std::printf("  %-34s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %9.1f\n", stage.name.c_str(),
                    1e3 * stage.seconds / n, 1e3 * stage.device_seconds / n, 1e3 * stage.emulator_seconds / n,
                    1e3 * (stage.seconds - stage.device_seconds - stage.emulator_seconds) / n,
                    stage.control_transfers / n);
    };
    Stage acquisition{"acquisition (sum of the above)"};
    for (std::size_t i = 0; i < stages.stages.size(); ++i) {
        const Stage& stage = stages.stages[i];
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
    const double per_capture = elapsed.count() / waveforms;
    const double device_per_capture = waits.device_seconds(begin, end) / waveforms;
    const double emulator_per_capture = waits.emulator_seconds(begin, end) / waveforms;
    std::printf("whole cycle: %.3f ms per waveform, of which the device's %.3f ms (data's own duration %.3f ms), "
                "the emulator's %.3f ms, the host's %.3f ms\n",
                1e3 * per_capture, 1e3 * device_per_capture, 1e3 * data_seconds, 1e3 * emulator_per_capture,
                1e3 * (per_capture - device_per_capture - emulator_per_capture));
    // Host work that ran beside the device's or the emulator's spans is not
    // in the host's share above; its CPU time is.
    const auto per_waveform = [&](std::chrono::nanoseconds after, std::chrono::nanoseconds before) {
        return 1e3 * std::chrono::duration<double>(after - before).count() / waveforms;
    };
    std::printf("CPU per waveform: the host's threads %.3f ms (besides %.3f ms inside usbfs requests: umockdev's "
                "half of the round trips), the emulator's threads %.3f ms\n",
                per_waveform(cpu_after.host(), cpu_before.host()),
                per_waveform(cpu_after.in_requests, cpu_before.in_requests),
                per_waveform(cpu_after.emulator, cpu_before.emulator));
    return 0;
}
