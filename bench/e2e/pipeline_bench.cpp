// End-to-end figures of one large capture: 100 million 16-channel samples
// from the emulated VexloPro, unpaced, through morvane to a loopback client,
// beside the same capture through a bare libsigrok session and a plain
// loopback send of the same bytes from a warm buffer, in the same run.
//
// A waveform goes out only once it is whole, so its floor is the bare
// capture plus the plain send. Prints morvane's time against that floor
// (goal: at most 1.10), the CPU seconds morvane spends per GB delivered
// (goal: at most 0.5), and morvane's peak resident memory divided by the
// capture's size (goal: at most 1.15). Beside the CPU it prints its floor:
// the bare session's CPU plus what the plain send costs its sending thread,
// both spent again by any server that stores and sends the same bytes.
//
// Each process then takes a second, identical capture, as a client taking
// one capture after another does; its figures are printed beside the first.

#include "child_process.h"
#include "served_morvane.h"
#include "twinlan_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// CPU seconds the threads of `pid` have run, to the nanosecond: the clock
// ticks of /proc/PID/stat come in hundredths of a second, a tenth of what
// one capture takes. Threads that have ended are not counted, so it is
// read only across spans in which the process's threads all live on.
double cpu_seconds_of_threads(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
        std::uint64_t on_cpu_ns = 0;
        if (file >> on_cpu_ns)
            seconds += static_cast<double>(on_cpu_ns) / 1e9;
    }
    closedir(dir);
    return seconds;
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

std::optional<BareRun> bare_run() {
    const auto result = morvane_test::run_to_end({VEXLO_EMU_BINARY, "--model", "pro", "--unpaced",
                                                  "--", BARE_CAPTURE_BINARY,
                                                  std::to_string(rate_hz), std::to_string(samples), "2"});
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
    std::uint64_t peak_rss = 0;
};

std::optional<MorvaneRun> morvane_run() {
    const std::uint16_t port = morvane_test::free_port_pair();
    const auto server = e2e_bench::start_served_morvane({"--model", "pro", "--unpaced"}, port);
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
    const double cpu_before = cpu_seconds_of_threads(*pid);
    const auto first = capture();
    const double cpu_after = cpu_seconds_of_threads(*pid);
    if (!first)
        return std::nullopt;
    const auto next = capture();
    if (!next)
        return std::nullopt;
    return MorvaneRun{first->first,  next->first, first->second, cpu_after - cpu_before,
                      cpu_seconds_of_threads(*pid) - cpu_after, peak_rss_bytes(*pid)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
    std::vector<BareRun> bare;
    std::vector<PlainSend> sends;
    std::vector<MorvaneRun> served;
    std::vector<double> ratios;
    std::vector<double> next_ratios;
    for (int run = 1; run <= runs; ++run) {
        const auto b = bare_run();
        const auto p = plain_send();
        const auto m = morvane_run();
        if (!b || !p || !m)
            return 1;
        const double ratio = m->seconds / (b->seconds + p->seconds);
        const double next_ratio = m->next_seconds / (b->next_seconds + p->seconds);
        std::printf("run %d: bare libsigrok %.3f s (peak RSS %.1f MB), plain loopback send %.3f s, "
                    "morvane %.3f s (acquisition %.3f s, %.3f CPU s, peak RSS %.1f MB); "
                    "morvane / (bare + send) %.3f; next capture: bare %.3f s, morvane %.3f s, "
                    "ratio %.3f\n",
                    run, b->seconds, b->peak_rss / 1e6, p->seconds, m->seconds, m->acquisition_seconds,
                    m->cpu_seconds, m->peak_rss / 1e6, ratio, b->next_seconds, m->next_seconds,
                    next_ratio);
        bare.push_back(*b);
        sends.push_back(*p);
        served.push_back(*m);
        ratios.push_back(ratio);
        next_ratios.push_back(next_ratio);
    }
    std::vector<double> bare_seconds, served_seconds, cpu, next_cpu, floor_cpu, rss, bare_rss, bare_next,
        served_next, send_seconds;
    for (std::size_t i = 0; i < bare.size(); ++i)
        floor_cpu.push_back(bare[i].cpu_seconds + sends[i].cpu_seconds);
    for (const auto& p : sends)
        send_seconds.push_back(p.seconds);
    for (const auto& b : bare) {
        bare_seconds.push_back(b.seconds);
        bare_next.push_back(b.next_seconds);
        bare_rss.push_back(static_cast<double>(b.peak_rss));
    }
    for (const auto& m : served) {
        served_seconds.push_back(m.seconds);
        served_next.push_back(m.next_seconds);
        cpu.push_back(m.cpu_seconds);
        next_cpu.push_back(m.next_cpu_seconds);
        rss.push_back(static_cast<double>(m.peak_rss));
    }
    const double gb = static_cast<double>(capture_bytes) / 1e9;
    const double mb = capture_bytes / 1e6;
    std::printf("\ncapture: %llu samples x 16 channels = %.0f MB, unpaced, medians of %d runs\n",
                static_cast<unsigned long long>(samples), mb, runs);
    std::printf("bare libsigrok session:     %.3f s (%.0f MB/s)\n", median(bare_seconds),
                mb / median(bare_seconds));
    std::printf("plain loopback send:        %.3f s (%.0f MB/s)\n", median(send_seconds),
                mb / median(send_seconds));
    std::printf("morvane to loopback:        %.3f s (%.0f MB/s)\n", median(served_seconds),
                mb / median(served_seconds));
    std::printf("morvane / (bare + send):    %.3f (goal <= 1.10; each run's ratio, median)\n", median(ratios));
    std::printf("morvane / bare:             %.3f\n", median(served_seconds) / median(bare_seconds));
    std::printf("morvane CPU per GB:         %.3f s (goal <= 0.5); next capture %.3f s\n", median(cpu) / gb,
                median(next_cpu) / gb);
    std::printf("its floor, bare session's CPU + plain send's sending thread: %.3f s per GB\n",
                median(floor_cpu) / gb);
    std::printf("next capture, bare / morvane: %.3f s / %.3f s; morvane / (bare + send) %.3f\n",
                median(bare_next), median(served_next), median(next_ratios));
    std::printf("peak RSS / capture bytes:   %.3f (goal <= 1.15); the bare session alone: %.3f\n",
                median(rss) / static_cast<double>(capture_bytes),
                median(bare_rss) / static_cast<double>(capture_bytes));
    return 0;
}
