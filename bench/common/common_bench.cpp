// Prints the throughput of the software trigger search beside memchr over the
// same buffer, and of the data thread sending one large capture beside a
// plain write loop on the same kind of connection.

#include "device.h"
#include "log.h"
#include "protocol.h"
#include "server.h"
#include "trigger.h"
#include "twinlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace morvane_common;
using Clock = std::chrono::steady_clock;

// Each search timing keeps the fastest of this many runs, so a run slowed by the rest of the
// machine does not set the figure.
constexpr int repeats = 5;

// Best of several runs, in seconds.
double best_seconds(int runs, const std::function<void()>& body) {
    // Starts far above any real duration, so the first run's time always replaces it.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    }
    return best;
}

double gigabytes_per_second(std::size_t bytes, double seconds) {
    // For example, 268,435,456 bytes in 0.1 s gives about 2.68 GB/s.
    return static_cast<double>(bytes) / seconds / 1e9;
}

void print_search(const char* name, std::size_t bytes, double search_s, double memchr_s) {
    const double search = gigabytes_per_second(bytes, search_s);
    const double reference = gigabytes_per_second(bytes, memchr_s);
    // The ratio is the search's throughput over memchr's on the same bytes, so above 1 means the
    // search beat memchr.
    std::printf("%-28s %8.2f GB/s   memchr %8.2f GB/s   ratio %.2f\n", name, search, reference, search / reference);
}

// The edge sits in the last frame: the whole buffer is scanned.
void bench_search() {
    // 256 shifted left by 20 is 268,435,456 frames.
    constexpr std::size_t frames = std::size_t{256} << 20;
    std::printf("Trigger search over %zu Mi frames, edge in the last frame\n", frames >> 20);

    // Every byte is 0x10 except the last, 0xFF: 16 is below the analog level 128 and 255 above it,
    // and bit 7 is clear in 0x10 and set in 0xFF, so the only rise is in the final frame and
    // memchr must also reach the end.
    std::vector<std::uint8_t> single(frames, 0x10);
    single.back() = 0xFF;
    // Storing into a volatile keeps memchr's result in use, so the call is not dropped as dead
    // code.
    volatile std::size_t sink = 0;
    const double memchr_1 = best_seconds(repeats, [&] {
        sink = static_cast<std::size_t>(static_cast<const std::uint8_t*>(std::memchr(single.data(), 0xFF, single.size())) -
                                        single.data());
    });
    TriggerSearchResult result;
    const double analog_1 = best_seconds(repeats, [&] {
        result = find_trigger_analog(single, 1, 0, 128, TriggerEdgeDir::Rising, level_unknown);
    });
    // A wrong result is only printed; the timing is still reported below.
    if (!result.found || result.index != frames - 1) {
        std::printf("analog search went wrong\n");
    }
    const double digital_1 = best_seconds(repeats, [&] {
        result = find_trigger_digital(single, 1, 7, TriggerEdgeDir::Rising, level_unknown);
    });
    if (!result.found || result.index != frames - 1) {
        std::printf("digital search went wrong\n");
    }
    print_search("analog, stride 1", single.size(), analog_1, memchr_1);
    print_search("digital, stride 1", single.size(), digital_1, memchr_1);
    single = {};

    // Two bytes per frame keeps the frame count, and so the expected index frames - 1, while twice
    // the bytes are scanned.
    std::vector<std::uint8_t> pairs(frames * 2, 0x10);
    pairs.back() = 0xFF;
    const double memchr_2 = best_seconds(repeats, [&] {
        sink = static_cast<std::size_t>(static_cast<const std::uint8_t*>(std::memchr(pairs.data(), 0xFF, pairs.size())) -
                                        pairs.data());
    });
    const double digital_2 = best_seconds(repeats, [&] {
        result = find_trigger_digital(pairs, 2, 15, TriggerEdgeDir::Rising, level_unknown);
    });
    if (!result.found || result.index != frames - 1) {
        std::printf("stride-2 search went wrong\n");
    }
    // Both figures count every byte of the stride-2 buffer.
    print_search("digital, stride 2", pairs.size(), digital_2, memchr_2);
    static_cast<void>(sink);
}

// Always running and armed, no trigger source: every request delivers the
// next prepared capture.
class PreparedDevice : public BridgeDevice {
public:
    // Captures are handed out from the back, so the last one given here is delivered first.
    explicit PreparedDevice(std::vector<Capture> captures) : captures_(std::move(captures)) {}

    const DeviceInfo& device_info() const override { return info_; }
    const std::vector<std::uint64_t>& sample_rates() const override { return rates_; }
    // Depths answer with the same empty list as rates.
    const std::vector<std::uint64_t>& sample_depths() const override { return rates_; }
    std::uint16_t analog_channel_count() const override { return 0; }
    std::uint16_t digital_channel_count() const override { return 16; }
    std::uint16_t logic_line_count() const override { return 16; }
    const FrameLayout& frame_layout() const override { return layout_; }
    Status set_rate(std::uint64_t) override { return {}; }
    Status set_depth(std::uint64_t) override { return {}; }
    std::uint64_t current_rate() const override { return 100'000'000; }
    std::uint64_t current_depth() const override { return 0; }
    Status set_trigger_source(std::string) override { return {}; }
    void clear_trigger_source() override {}
    void set_trigger_level(float) override {}
    void set_trigger_edge_dir(TriggerEdgeDir) override {}
    void set_trigger_delay(std::int64_t) override {}
    std::int64_t get_trigger_delay() const override { return 0; }
    TriggerConfig get_trigger_config() const override { return {}; }
    Status set_threshold(const std::string&, float) override { return {}; }
    void start() override {}
    void single() override {}
    void force() override {}
    void stop() override {}
    bool is_running() const override { return true; }
    bool is_armed() const override { return true; }
    bool is_one_shot() const override { return false; }
    bool is_forced() const override { return false; }
    void disarm() override {}
    void clear_force() override {}
    // Atomic post-increment: each call gets a distinct number starting at 0, even from several
    // threads.
    std::uint32_t next_sequence() override { return sequence_++; }
    // The mutex guards only captures_; once every prepared capture is used, an empty Capture is
    // returned rather than an error.
    Result<Capture> acquire() override {
        std::lock_guard lock(mutex_);
        if (captures_.empty()) {
            return Capture{};
        }
        Capture next = std::move(captures_.back());
        captures_.pop_back();
        return next;
    }
    std::uint64_t changes() const override { return 0; }
    // The extra arguments are ignored, so a capture ahead is simply the next prepared one, with no
    // wait for a trigger.
    Result<Capture> acquire_ahead(std::uint64_t, const std::function<void()>&) override { return acquire(); }
    void abandon_capture_ahead() override {}
    void request_shutdown() override {}
    bool shutdown_requested() const override { return false; }
    void reset_for_new_client() override {}

private:
    DeviceInfo info_;
    // Sixteen digital channels match the unit_size of 2 that bench_delivery sets on each capture.
    FrameLayout layout_ = FrameLayout::uniform(ByteKind::Digital, 16);
    std::vector<std::uint64_t> rates_;
    std::mutex mutex_;
    std::vector<Capture> captures_;
    std::atomic<std::uint32_t> sequence_{0};
};

// Both ends of one TCP connection over the loopback interface; the caller closes them.
struct Loopback {
    int server;
    int client;
};

Loopback connect_loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialised, so the port is 0 and bind lets the kernel pick a free one, which
    // getsockname writes back into address before connect uses it; no call's result is checked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The connection already sits in the listen queue, so accept4 returns at once and the listener
    // can be closed.
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    // As the server's accepted connections are.
    const int enable = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
    return {server, client};
}

// Asks for one answer and reads it whole: the given number of bytes.
void request_and_drain(int client, std::size_t bytes, std::vector<std::uint8_t>& scratch) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
    const std::uint8_t request = readiness_byte;
    if (::send(client, &request, 1, MSG_NOSIGNAL) != 1) {
        return;
    }
    std::size_t received = 0;
    while (received < bytes) {
        // Reads never ask past the expected total, so no byte of a later answer is taken; the
        // bytes are only counted, each read overwriting scratch.
        const ssize_t n = ::recv(client, scratch.data(), std::min(scratch.size(), bytes - received), 0);
        // Zero means the peer closed and a negative value is an error; either ends the drain, and
        // the time so far still counts.
        if (n <= 0) {
            std::printf("connection ended early\n");
            return;
        }
        received += static_cast<std::size_t>(n);
    }
}

// Sample-like bytes; constant filler would let memory deduplication in the
// host distort the figures.
template <class Bytes>
Bytes capture_bytes(std::size_t bytes) {
    // Bytes needs a size constructor and operator[]; both SampleBytes and std::vector are used.
    Bytes data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        // The product is taken in std::size_t and cut to its low byte: i = 0 gives 0, and i = 1
        // gives 2,654,435,761 >> 13 = 324,027, whose low byte is 187.
        data[i] = static_cast<std::uint8_t>((i * 2'654'435'761u) >> 13);
    }
    return data;
}

void bench_delivery() {
    // 200,000,000 bytes are 100 million two-byte samples at the unit_size set below.
    constexpr std::size_t bytes = 200'000'000;
    constexpr int runs = 3;
    std::printf("\nSending a %zu MB capture to a loopback client\n", bytes / 1'000'000);
    // The 1 MiB scratch is reused by every read and caps each recv.
    std::vector<std::uint8_t> scratch(1 << 20);

    // A fresh buffer for every run on both sides, as every capture is one:
    // sending from memory that has not been sent from before is slower.
    std::vector<Capture> captures(runs);
    // The plain writer's blocks use the same generator, so both paths send equally varied bytes.
    std::vector<std::vector<std::uint8_t>> blocks(runs);
    for (int i = 0; i < runs; ++i) {
        captures[i].data = capture_bytes<SampleBytes>(bytes);
        captures[i].unit_size = 2;
        blocks[i] = capture_bytes<std::vector<std::uint8_t>>(bytes);
    }

    PreparedDevice device(std::move(captures));
    auto data_thread_pair = connect_loopback();
    // The data thread takes the server end wrapped in FileDescriptor and TcpStream, and the device
    // by reference, so device must outlive the join below.
    std::thread data_thread(run_data_thread, TcpStream(FileDescriptor(data_thread_pair.server)), std::ref(device));

    auto plain_pair = connect_loopback();
    // The writer answers each one-byte request with its next whole block, for at most runs
    // requests, and stops early if a recv or send fails.
    std::thread writer([&] {
        std::uint8_t request = 0;
        for (const auto& block : blocks) {
            if (::recv(plain_pair.server, &request, 1, 0) != 1) {
                return;
            }
            std::size_t sent = 0;
            while (sent < block.size()) {
                const ssize_t n = ::send(plain_pair.server, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
    });

    // Alternating, so that both see the same load from the rest of the machine.
    double through_data_thread = 1e30;
    double plain = 1e30;
    for (int i = 0; i < runs; ++i) {
        // Each path is timed once per round; the minimum over the alternating rounds keeps each
        // path's fastest run.
        through_data_thread = std::min(through_data_thread, best_seconds(1, [&] {
            // The data thread's answer has a WaveformHeader before the samples, so the drain
            // expects its encoded size too, while the throughput below counts only the sample
            // bytes.
            request_and_drain(data_thread_pair.client, WaveformHeader::encoded_size + bytes, scratch);
        }));
        plain = std::min(plain, best_seconds(1, [&] { request_and_drain(plain_pair.client, bytes, scratch); }));
    }
    ::close(data_thread_pair.client);
    data_thread.join();
    ::close(plain_pair.client);
    writer.join();
    ::close(plain_pair.server);

    // A ratio above 1 means the data thread delivered faster than the plain write loop.
    const double delivered = gigabytes_per_second(bytes, through_data_thread);
    const double reference = gigabytes_per_second(bytes, plain);
    std::printf("%-28s %8.2f GB/s   plain write loop %8.2f GB/s   ratio %.2f\n", "data thread", delivered, reference,
                delivered / reference);
}

}  // namespace

int main() {
    // Logging is set up from the environment before any bench runs.
    morvane_common::log::init_from_env();
    bench_search();
    bench_delivery();
    return 0;
}
