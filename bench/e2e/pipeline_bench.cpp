// End-to-end figures of one large capture: 100 million 16-channel samples
// from the emulated VexloPro, unpaced, through morvane to a loopback client,
// beside the same capture through a bare libsigrok session and a plain
// loopback send of the same bytes from a warm buffer, in the same run.
// morvane takes it twice, on two servers: once without a trigger source and
// once with the scope client's trigger (TRIG:SOU D0, a rising edge, which
// the emulator's default signal shows at once), and both are printed.
//
// A waveform goes out only once it is whole, so its floor is the bare
// capture plus the plain send. Prints morvane's time against that floor
// (goal: at most 1.10), the CPU seconds morvane spends per GB delivered
// (goal: at most 0.5), and morvane's peak resident memory divided by the
// capture's size (goal: at most 1.15). Beside the CPU it prints its floor:
// the bare session's CPU plus what the plain send costs its sending thread,
// both spent again by any server that stores and sends the same bytes.
//
// morvane's CPU is its process's CPU-time clock: user and system time of all
// its threads, those that ended included, so whatever its threads do at
// reap time is in it, the copy of the bulk data into its buffers included
// where that copy is made in its process. Where vexlo-emu's own thread
// writes the data into morvane's memory instead, the copy is the emulator's:
// vexlo-emu's CPU per GB is printed beside.
//
// Each process then takes a second, identical capture, as a client taking
// one capture after another does; its figures are printed beside the first.
//
//     e2e_pipeline_bench [-- EMULATOR-OPTIONS...]
//
// Everything after "--" goes to vexlo-emu, after the bench's own
// "--model pro --unpaced", for the bare session and for morvane alike.

#include "child_process.h"
#include "emulator_args.h"
#include "scope_client.h"
#include "served_morvane.h"
#include "twinlan_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
    // Fields from the state on: state ppid ...
    stat.ppid = std::stoi(fields[1]);
    return stat;
}

// CPU seconds the process `pid` has used, all its threads together, those
// that ended included, user and system time, to the nanosecond: its CPU-time
// clock, where the clock ticks of /proc/PID/stat come in hundredths of a
// second, a tenth of what one capture takes.
double process_cpu_seconds(int pid) {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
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

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct PlainSend {
    double seconds = 0;
    // Of the sending thread alone, as morvane's figure counts only its own side.
    double cpu_seconds = 0;
};

// Sends capture_bytes from a warm buffer to a loopback reader that discards
// them, with plain send() calls.
std::optional<PlainSend> plain_send() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback listener");
        return std::nullopt;
    }
    const int reader = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("loopback connect");
        return std::nullopt;
    }
    const int writer = accept(listener, nullptr, nullptr);
    close(listener);
    // Backed by huge pages where the kernel allows, as the server's capture buffer is.
    void* map = mmap(nullptr, capture_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return std::nullopt;
    madvise(map, capture_bytes, MADV_HUGEPAGE);
    auto* bytes = static_cast<std::uint8_t*>(map);
    std::memset(bytes, 0x5A, capture_bytes);
    std::uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::thread drain([&] {
        std::vector<std::uint8_t> sink(4 << 20);  // as the tests' client reads
        for (ssize_t n; (n = recv(reader, sink.data(), sink.size(), 0)) > 0;)
            received += static_cast<std::uint64_t>(n);
    });
    for (std::uint64_t sent = 0; sent < capture_bytes;) {
        const ssize_t n = send(writer, bytes + sent, capture_bytes - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::uint64_t>(n);
    }
    const double cpu_seconds = thread_cpu_seconds() - cpu_start;
    shutdown(writer, SHUT_WR);
    drain.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    close(writer);
    close(reader);
    munmap(map, capture_bytes);
    if (received != capture_bytes)
        return std::nullopt;
    return PlainSend{elapsed.count(), cpu_seconds};
}

struct BareRun {
    double seconds = 0;
    double next_seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t peak_rss = 0;
};

double number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size() + 2));
}

// vexlo-emu's options: the bench's own, then those it was given.
std::vector<std::string> emulator_options(const std::vector<std::string>& given) {
    std::vector<std::string> options{"--model", "pro", "--unpaced"};
    options.insert(options.end(), given.begin(), given.end());
    return options;
}

std::optional<BareRun> bare_run(const std::vector<std::string>& options) {
    std::vector<std::string> args{VEXLO_EMU_BINARY};
    const auto emulator = emulator_options(options);
    args.insert(args.end(), emulator.begin(), emulator.end());
    args.insert(args.end(), {"--", BARE_CAPTURE_BINARY, std::to_string(rate_hz), std::to_string(samples), "2"});
    const auto result = morvane_test::run_to_end(args);
    const auto at = result.out.find("seconds=");
    if (result.status != 0 || at == std::string::npos ||
        result.out.find("bytes=" + std::to_string(capture_bytes)) == std::string::npos) {
        std::fprintf(stderr, "bare capture failed (%d):\n%s%s", result.status, result.out.c_str(),
                     result.err.c_str());
        return std::nullopt;
    }
    BareRun run{std::stod(result.out.substr(at + 8)), number_after(result.out, "next_seconds"),
                number_after(result.out, "cpu_seconds"), 0};
    if (const auto rss = result.out.find("peak_rss="); rss != std::string::npos)
        run.peak_rss = std::stoull(result.out.substr(rss + 9));
    return run;
}

struct MorvaneRun {
    double seconds = 0;
    double next_seconds = 0;
    // From the request until the header was built, as the header tells.
    double acquisition_seconds = 0;
    double cpu_seconds = 0;
    double next_cpu_seconds = 0;
    // vexlo-emu's process, over the first capture.
    double emulator_cpu_seconds = 0;
    std::uint64_t peak_rss = 0;
};

std::optional<MorvaneRun> morvane_run(bool triggered, const std::vector<std::string>& options) {
    const std::uint16_t port = morvane_test::free_port_pair();
    const auto server = e2e_bench::start_served_morvane(emulator_options(options), port);
    if (!server)
        return std::nullopt;
    const auto pid = find_descendant(server->pid(), "morvane");
    if (!pid) {
        std::fprintf(stderr, "morvane's process not found\n");
        return std::nullopt;
    }
    morvane_test::TwinlanClient client(port);
    client.send("RATE " + std::to_string(rate_hz));
    client.send("DEPTH " + std::to_string(samples));
    for (const auto& line : e2e_bench::scope_client_trigger(triggered))
        client.send(line);

    // Seconds from the request until the whole waveform was read, and the
    // header's own measure of the acquisition.
    const auto capture = [&]() -> std::optional<std::pair<double, double>> {
        client.send("SINGLE");
        client.query("ARMED?");
        const auto start = std::chrono::steady_clock::now();
        client.request();
        const auto header = client.read_header();
        client.discard_block(header);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (header.sample_count != samples) {
            std::fprintf(stderr, "morvane delivered %llu samples:\n%s",
                         static_cast<unsigned long long>(header.sample_count),
                         server->output().c_str());
            return std::nullopt;
        }
        return std::pair{elapsed.count(), header.cycle_rate > 0 ? 1.0 / header.cycle_rate : 0.0};
    };
    // vexlo-emu keeps its pid through umockdev-wrapper's exec.
    const double emulator_before = process_cpu_seconds(server->pid());
    const double cpu_before = process_cpu_seconds(*pid);
    const auto first = capture();
    const double cpu_after = process_cpu_seconds(*pid);
    const double emulator_after = process_cpu_seconds(server->pid());
    if (!first)
        return std::nullopt;
    const auto next = capture();
    if (!next)
        return std::nullopt;
    return MorvaneRun{first->first,
                      next->first,
                      first->second,
                      cpu_after - cpu_before,
                      process_cpu_seconds(*pid) - cpu_after,
                      emulator_after - emulator_before,
                      peak_rss_bytes(*pid)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One figure of every run, by `of`.
template <class Run, class Figure>
std::vector<double> each(const std::vector<Run>& runs, Figure of) {
    std::vector<double> figures;
    for (const Run& run : runs)
        figures.push_back(of(run));
    return figures;
}

void print_usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [-- EMULATOR-OPTIONS...]\n"
                 "\n"
                 "One capture of %llu 16-channel samples from the unpaced emulated VexloPro, through\n"
                 "morvane to a loopback client, without a trigger source and with the scope client's\n"
                 "trigger (TRIG:SOU D0, rising), beside a bare libsigrok session and a plain loopback\n"
                 "send of the same bytes; then a second capture in the same processes. Prints the time\n"
                 "against the bare session plus the send, morvane's CPU per GB (its process's CPU-time\n"
                 "clock, all its threads), vexlo-emu's CPU per GB and the peak memory; medians of %d runs.\n"
                 "\n"
                 "  --help        this text\n"
                 "  -- OPTIONS    the rest goes to vexlo-emu after \"--model pro --unpaced\" (see\n"
                 "                vexlo-emu --help), for the bare session and morvane alike\n",
                 program, static_cast<unsigned long long>(samples), runs);
}

// morvane's runs on one path, with their ratios to the floor of the same round.
struct Served {
    std::vector<MorvaneRun> runs;
    std::vector<double> ratios;
    std::vector<double> next_ratios;
};

}  // namespace

int main(int argc, char** argv) {
    const auto args = e2e_bench::split_bench_args(argc, argv);
    if (!args.own.empty()) {
        const bool help = args.own[0] == "--help" || args.own[0] == "-h";
        print_usage(help ? stdout : stderr, argv[0]);
        return help ? 0 : 2;
    }
    if (const auto refused = e2e_bench::refuse_emulator_options(args.emulator)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], refused->c_str());
        return 2;
    }
    std::vector<BareRun> bare;
    std::vector<PlainSend> sends;
    std::array<Served, 2> served;  // untriggered, triggered
    for (int run = 1; run <= runs; ++run) {
        const auto b = bare_run(args.emulator);
        const auto p = plain_send();
        if (!b || !p)
            return 1;
        std::printf("run %d: bare libsigrok %.3f s (peak RSS %.1f MB, next capture %.3f s), plain loopback send "
                    "%.3f s\n",
                    run, b->seconds, b->peak_rss / 1e6, b->next_seconds, p->seconds);
        bare.push_back(*b);
        sends.push_back(*p);
        for (const bool triggered : {false, true}) {
            const auto m = morvane_run(triggered, args.emulator);
            if (!m)
                return 1;
            Served& path = served[triggered];
            path.runs.push_back(*m);
            path.ratios.push_back(m->seconds / (b->seconds + p->seconds));
            path.next_ratios.push_back(m->next_seconds / (b->next_seconds + p->seconds));
            std::printf("  morvane, %-32s %.3f s (acquisition %.3f s, %.3f CPU s, peak RSS %.1f MB); "
                        "morvane / (bare + send) %.3f; next capture %.3f s, ratio %.3f\n",
                        e2e_bench::path_label(triggered), m->seconds, m->acquisition_seconds, m->cpu_seconds,
                        m->peak_rss / 1e6, path.ratios.back(), m->next_seconds, path.next_ratios.back());
        }
    }

    const double gb = static_cast<double>(capture_bytes) / 1e9;
    const double mb = capture_bytes / 1e6;
    const double bare_seconds = median(each(bare, [](const BareRun& b) { return b.seconds; }));
    const double send_seconds = median(each(sends, [](const PlainSend& p) { return p.seconds; }));
    std::vector<double> floor_cpu;
    for (std::size_t i = 0; i < bare.size(); ++i)
        floor_cpu.push_back(bare[i].cpu_seconds + sends[i].cpu_seconds);
    std::printf("\ncapture: %llu samples x 16 channels = %.0f MB, unpaced, medians of %d runs\n",
                static_cast<unsigned long long>(samples), mb, runs);
    std::printf("emulator options: --model pro --unpaced, then %s\n",
                e2e_bench::describe_emulator_options(args.emulator).c_str());
    std::printf("bare libsigrok session:     %.3f s (%.0f MB/s); next capture %.3f s; peak RSS / capture bytes "
                "%.3f\n",
                bare_seconds, mb / bare_seconds, median(each(bare, [](const BareRun& b) { return b.next_seconds; })),
                median(each(bare, [](const BareRun& b) { return static_cast<double>(b.peak_rss); })) /
                    static_cast<double>(capture_bytes));
    std::printf("plain loopback send:        %.3f s (%.0f MB/s)\n", send_seconds, mb / send_seconds);
    std::printf("CPU floor, the bare session's CPU + the plain send's sending thread: %.3f s per GB\n",
                median(floor_cpu) / gb);
    std::printf("\nmorvane to loopback, per path (goals: / (bare + send) <= 1.10, CPU per GB <= 0.5 s, peak RSS / "
                "capture bytes <= 1.15)\n");
    std::printf("  %-32s %8s %6s %8s %7s %9s %10s %13s %13s %9s\n", "", "seconds", "MB/s", "/ (bare", "/ bare",
                "CPU s", "vexlo-emu", "next capture", "next capture", "peak RSS");
    std::printf("  %-32s %8s %6s %8s %7s %9s %10s %13s %13s %9s\n", "", "", "", "+ send)", "", "per GB",
                "CPU s/GB", "CPU s per GB", "/ (bare+send)", "/ bytes");
    for (const bool triggered : {false, true}) {
        const Served& path = served[triggered];
        const double seconds = median(each(path.runs, [](const MorvaneRun& m) { return m.seconds; }));
        std::printf("  %-32s %8.3f %6.0f %8.3f %7.3f %9.3f %10.3f %13.3f %13.3f %9.3f\n",
                    e2e_bench::path_label(triggered), seconds, mb / seconds, median(path.ratios),
                    seconds / bare_seconds,
                    median(each(path.runs, [](const MorvaneRun& m) { return m.cpu_seconds; })) / gb,
                    median(each(path.runs, [](const MorvaneRun& m) { return m.emulator_cpu_seconds; })) / gb,
                    median(each(path.runs, [](const MorvaneRun& m) { return m.next_cpu_seconds; })) / gb,
                    median(path.next_ratios),
                    median(each(path.runs, [](const MorvaneRun& m) { return static_cast<double>(m.peak_rss); })) /
                        static_cast<double>(capture_bytes));
    }
    std::printf("morvane's CPU: its process's CPU-time clock, user and system, all its threads (those that ended "
                "included), over the first capture:\n"
                "  the copy of the bulk data into its buffers at reap time is in it where its process makes that "
                "copy; where vexlo-emu's\n"
                "  thread writes the data into morvane's memory, the copy is in vexlo-emu's CPU instead\n");
    return 0;
}
