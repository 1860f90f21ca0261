/*
 * Drives a test server over two loopback TCP connections: newline-framed text commands on one
 * port, and binary waveform answers on the next port up. The constructor opens the command
 * connection before the data one, retrying each while the server refuses it. query keeps unread
 * reply bytes in pending_ across calls, so a line that arrives early waits for the next query.
 * Each waveform round trip asks ARMED?, writes one readiness byte on the data connection, then
 * reads a 38-byte header and a sample block sized from it. Every blocking wait is bounded by
 * timeout_ through poll.
 */
#include "twinlan_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace morvane_test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The server refuses connections while it serves a client, which includes
// the time it takes to end the last client's session.
constexpr auto refused_retry_time = std::chrono::seconds(10);
constexpr auto refused_retry_pause = std::chrono::milliseconds(10);

// Each attempt uses a fresh socket, because the failed one is closed before the retry. Only
// ECONNREFUSED is retried, every 10 ms for up to 10 s; any other error throws at once. TCP_NODELAY
// sends short command lines and the single readiness byte without Nagle delay.
int connect_to(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    const auto give_up = std::chrono::steady_clock::now() + refused_retry_time;
    int fd = -1;
    for (;;) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        ::close(fd);
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= give_up)
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
        std::this_thread::sleep_for(refused_retry_pause);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and EINTR restarts the send.
void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// False on timeout or poll error. True also when the peer has closed, which the following recv
// then reports as 0.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// memcpy allows the unaligned header offsets and takes the bytes in host order.
template <class T>
T little_endian(const std::uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

TwinlanClient::TwinlanClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    command_fd_ = connect_to(port);
    // For port 65535 the cast wraps port + 1 to 0; free_port_pair never returns such a port.
    data_fd_ = connect_to(static_cast<std::uint16_t>(port + 1));
}

TwinlanClient::~TwinlanClient() {
    close();
}

void TwinlanClient::close() {
    if (data_fd_ >= 0)
        ::close(data_fd_);
    if (command_fd_ >= 0)
        ::close(command_fd_);
    data_fd_ = command_fd_ = -1;
}

void TwinlanClient::send(const std::string& line) {
    const std::string framed = line + "\n";
    write_all(command_fd_, framed.data(), framed.size());
}

// Returns the first complete line in pending_ and keeps the rest, e.g. "1\n0\n" yields "1" and
// leaves "0\n". timeout_ bounds each wait, not the whole reply.
std::string TwinlanClient::query(const std::string& line) {
    send(line);
    while (true) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return reply;
        }
        if (!wait_readable(command_fd_, timeout_))
            throw std::runtime_error("no reply to " + line);
        char chunk[4096];
        const ssize_t n = ::recv(command_fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("command connection closed while waiting for " + line);
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

// The readiness byte is written only after the ARMED? reply has arrived, so the server has handled
// every earlier command by then.
std::string TwinlanClient::request() {
    std::string armed = query("ARMED?");
    const std::uint8_t ready = 0x4B;
    write_all(data_fd_, &ready, 1);
    return armed;
}

// timeout_ bounds each poll, so a block that trickles in can take longer than timeout_ in total.
void TwinlanClient::read_exact(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        if (!wait_readable(fd, timeout_))
            throw std::runtime_error("timed out waiting for data");
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("data connection closed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Layout: sequence at 0 (4 bytes), channel count at 4 (2), sample count at 6 (8), the two int64
// fields at 14 and 22, and the double at 30, ending at 38.
WaveformHeader TwinlanClient::read_header() {
    std::uint8_t raw[38];
    read_exact(data_fd_, raw, sizeof raw);
    WaveformHeader h;
    h.sequence = little_endian<std::uint32_t>(raw);
    h.channel_count = little_endian<std::uint16_t>(raw + 4);
    h.sample_count = little_endian<std::uint64_t>(raw + 6);
    h.timescale_fs = little_endian<std::int64_t>(raw + 14);
    h.trigger_phase_fs = little_endian<std::int64_t>(raw + 22);
    h.cycle_rate = little_endian<double>(raw + 30);
    return h;
}

namespace {

// One bit per channel, rounded up to whole bytes per sample: 9 channels and 1000 samples give 2 ×
// 1000 = 2000 bytes; 0 channels give 0.
std::uint64_t block_size(const WaveformHeader& h) {
    return h.sample_count * ((h.channel_count + 7u) / 8u);
}

}  // namespace

Waveform TwinlanClient::read_waveform() {
    Waveform waveform;
    waveform.header = read_header();
    waveform.samples.resize(block_size(waveform.header));
    read_exact(data_fd_, waveform.samples.data(), waveform.samples.size());
    return waveform;
}

// The deadline is fixed once and checked only after an empty answer while armed, so at least one
// round trip always happens.
Waveform TwinlanClient::fetch_waveform() {
    const auto until = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        const std::string armed = request();
        Waveform waveform = read_waveform();
        if (waveform.header.sample_count != 0 || armed != "1")
            return waveform;
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("no waveform within the read time-out");
    }
}

void TwinlanClient::discard_block(const WaveformHeader& header) {
    // A 4 MiB scratch buffer reads large blocks in bounded pieces: 10 MiB left is read as 4, 4 and
    // 2 MiB.
    std::vector<std::uint8_t> chunk(4 * 1024 * 1024);
    for (std::uint64_t left = block_size(header); left > 0;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        read_exact(data_fd_, chunk.data(), part);
        left -= part;
    }
}

// Only polls, so the answer stays unread for read_header or read_waveform.
bool TwinlanClient::answer_pending(std::chrono::milliseconds wait) {
    return wait_readable(data_fd_, wait);
}

// Binding port 0 makes the system pick a free P, and the probe is closed before P + 1 is tried by
// binding it. Up to 100 attempts are made.
std::uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);
        ::close(probe);
        // Skipping ports from 65534 up keeps P + 1 at most 65534.
        if (port >= 65534)
            continue;
        const int next = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in next_address = loopback(static_cast<std::uint16_t>(port + 1));
        const bool free =
            bind(next, reinterpret_cast<const sockaddr*>(&next_address), sizeof next_address) == 0;
        ::close(next);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port pair");
}

}  // namespace morvane_test
