#pragma once

#include "protocol.h"
#include "sample_bytes.h"
#include "twinlan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Client-side helpers for tests that talk to the server over loopback TCP.
// Every wait is bounded generously so that a fault fails a test instead of
// hanging it.
namespace morvane_common {

// Bytes read from a socket against the samples they should carry.
inline bool operator==(const std::vector<std::uint8_t>& bytes, const SampleBytes& samples) {
    return std::ranges::equal(bytes, samples);
}

}  // namespace morvane_common

namespace morvane_test {

using namespace morvane_common;

inline constexpr std::chrono::milliseconds patience{20'000};

// A connection from the loopback address `from` (any port) to port on 127.0.0.1.
FileDescriptor connect_to(std::uint16_t port, const char* from = "127.0.0.1");

// Both ends of one loopback TCP connection.
struct TcpPair {
    TcpStream server;
    FileDescriptor client;
};
TcpPair make_tcp_pair();

// A TwinLanServer on a free pair of adjacent ports.
struct BoundServer {
    TwinLanServer server;
    std::uint16_t port;
};
BoundServer bind_free_ports(ConnectionTimings timings = {});

void send_text(const FileDescriptor& fd, std::string_view text);
// Exactly count bytes, or fewer when the peer closes or patience runs out.
std::vector<std::uint8_t> read_bytes(const FileDescriptor& fd, std::size_t count);
// One line without its "\n"; none at end of stream or when patience runs out.
std::optional<std::string> read_line(const FileDescriptor& fd);
// Whether the peer closes the connection (before patience runs out).
bool sees_end_of_stream(const FileDescriptor& fd);

// Reads and decodes one header.
std::optional<WaveformHeader> read_header(const FileDescriptor& fd);

// A client connected to both ports and the server's side of the pair.
struct ConnectedClient {
    FileDescriptor command;
    FileDescriptor data;
    TwinLanConnection connection;
};
ConnectedClient connect_client(BoundServer& bound);

}  // namespace morvane_test
