/*
 * Client-side loopback helpers built on POSIX sockets for the server tests. `connect_to` binds a
 * chosen loopback source address before connecting. `make_tcp_pair` listens on a port the kernel
 * picks, connects to it and accepts, giving both ends of one connection. `bind_free_ports` and
 * `connect_client` set up a TwinLanServer and a client on its command and data ports. Every read
 * first waits in `wait_readable`, so each one gives up after `patience` instead of blocking.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace morvane_test {

namespace {

// Address and port are stored in network byte order, as sockaddr_in requires.
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Waits for fd to become readable; false when patience runs out.
bool wait_readable(const FileDescriptor& fd) {
    pollfd waiting{fd.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, static_cast<int>(patience.count()));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// Assembles a little-endian value from sizeof(T) bytes, lowest byte first. For example, bytes
// 0x34, 0x12 give the uint16_t 0x1234.
template <class T>
T load_le(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(bytes[i]) << (8 * i);
    }
    return value;
}

}  // namespace

// Binding with port 0 lets the kernel choose the source port while the test fixes the source
// address.
FileDescriptor connect_to(std::uint16_t port, const char* from) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    const auto address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

// Port 0 asks the kernel for a free port, and `getsockname` reads back which one it chose.
TcpPair make_tcp_pair() {
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    // The connect completes against the listen backlog before `accept` runs, so one thread can do
    // both.
    auto client = connect_to(ntohs(address.sin_port));
    FileDescriptor server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!server.valid()) {
        throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    }
    return {TcpStream(std::move(server)), std::move(client)};
}

// Tries up to 200 random ports in 20000..60000. The server also needs the next port up for data,
// which is why a single free port may not be enough.
BoundServer bind_free_ports(ConnectionTimings timings) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20'000, 60'000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(ports(random));
        auto bound = TwinLanServer::bind(port, TwinLanServer::any_address, timings);
        if (bound) {
            return {std::move(bound).value(), port};
        }
    }
    throw std::runtime_error("no free pair of ports");
}

void send_text(const FileDescriptor& fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE. Partial sends
        // are continued from where they stopped.
        const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Stops early on end of stream, a receive error or the patience running out, and returns only the
// bytes it filled.
std::vector<std::uint8_t> read_bytes(const FileDescriptor& fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count && wait_readable(fd)) {
        const ssize_t n = ::recv(fd.get(), bytes.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

// Reads one byte at a time, so that nothing after the newline is taken from the socket. Bytes
// before an end of stream without a newline are dropped.
std::optional<std::string> read_line(const FileDescriptor& fd) {
    std::string line;
    for (;;) {
        const auto byte = read_bytes(fd, 1);
        if (byte.empty()) {
            return std::nullopt;
        }
        if (byte[0] == '\n') {
            return line;
        }
        line.push_back(static_cast<char>(byte[0]));
    }
}

// Any data still arriving is read and thrown away. A receive error other than EINTR counts as the
// end too. False means the patience ran out while the connection stayed open.
bool sees_end_of_stream(const FileDescriptor& fd) {
    std::uint8_t byte = 0;
    while (wait_readable(fd)) {
        const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

// The fields are little-endian at fixed offsets: sequence at 0, channel count at 4, sample count
// at 6, timescale at 14, trigger phase at 22, and the cycle rate's double bits at 30.
std::optional<WaveformHeader> read_header(const FileDescriptor& fd) {
    const auto bytes = read_bytes(fd, WaveformHeader::encoded_size);
    if (bytes.size() != WaveformHeader::encoded_size) {
        return std::nullopt;
    }
    WaveformHeader header;
    header.sequence = load_le<std::uint32_t>(&bytes[0]);
    header.channel_count = load_le<std::uint16_t>(&bytes[4]);
    header.sample_count = load_le<std::uint64_t>(&bytes[6]);
    header.timescale_fs = static_cast<std::int64_t>(load_le<std::uint64_t>(&bytes[14]));
    header.trigger_phase_fs = static_cast<std::int64_t>(load_le<std::uint64_t>(&bytes[22]));
    header.cycle_rate = std::bit_cast<double>(load_le<std::uint64_t>(&bytes[30]));
    return header;
}

ConnectedClient connect_client(BoundServer& bound) {
    // Both connections wait in the listeners' backlogs until accepted.
    auto command = connect_to(bound.port);
    auto data = connect_to(static_cast<std::uint16_t>(bound.port + 1));
    // Accepting only after both connects means the server finds both connections already waiting
    // in its backlogs.
    auto accepted = bound.server.accept();
    if (!accepted) {
        throw std::runtime_error("accept: " + accepted.error().message());
    }
    return {std::move(command), std::move(data), std::move(accepted).value()};
}

}  // namespace morvane_test
