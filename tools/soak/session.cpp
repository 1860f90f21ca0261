/*
 * Drives one client session: a command connection on the given port and a data connection on the
 * port above it, text queries and settings on the first, and waveform requests on the second, each
 * header and sample block read in full and the counter signal checked. The EndPoint decides where
 * the session stops; returning from run closes the sockets through their destructors, data before
 * command, which is how a session is cut short. run_session catches faults into the outcome,
 * keeping the waveforms counted before them.
 */
#include "session.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace soak {

namespace {

// Used as both receive and send timeout, so a silent server makes recv or send fail instead of
// blocking.
constexpr int reply_timeout_seconds = 30;
// The server refuses connections while it serves a client, which includes
// the time it takes to end that client's session.
constexpr auto refused_retry_time = std::chrono::seconds(10);
constexpr auto refused_retry_pause = std::chrono::milliseconds(10);

// A fault of the server, which ends the session.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Socket {
public:
    // TCP_NODELAY sends each short command line at once rather than holding it to merge with later
    // writes.
    explicit Socket(std::uint16_t port) : fd_(connect_retrying(port)) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval timeout{reply_timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error rather than a
            // SIGPIPE that would end the process; partial sends loop until every byte is out.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw Fault(fmt::format("send: {}", std::strerror(errno)));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void read_exact(void* buffer, std::size_t size, std::string_view what) {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        // A size of zero reads nothing, which the cut-short header and block reads rely on when
        // their cut is 0.
        while (size > 0) {
            const ssize_t n = ::recv(fd_, bytes, size, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                throw Fault(fmt::format("server closed the connection while sending {}", what));
            }
            if (n < 0) {
                // A negative result other than EINTR includes the timeout set in the constructor.
                throw Fault(fmt::format("no {} within {} s: {}", what, reply_timeout_seconds, std::strerror(errno)));
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // Reads one byte at a time so nothing past the newline is taken from the socket; the newline
    // is dropped, any carriage return kept.
    std::string read_line(std::string_view what) {
        std::string line;
        char c = 0;
        for (;;) {
            read_exact(&c, 1, what);
            if (c == '\n') {
                return line;
            }
            line.push_back(c);
        }
    }

private:
    // Takes a new socket for each attempt; only ECONNREFUSED is retried, every 10 ms for up to 10
    // s.
    static int connect_retrying(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto give_up = std::chrono::steady_clock::now() + refused_retry_time;
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                return fd;
            }
            const int error = errno;
            ::close(fd);
            if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= give_up) {
                throw Fault(fmt::format("connect to port {}: {}", port, std::strerror(error)));
            }
            std::this_thread::sleep_for(refused_retry_pause);
        }
    }

    int fd_;
};

struct Header {
    std::uint32_t sequence;
    std::uint16_t channels;
    std::uint64_t samples;
};

// Copies three fields in host byte order from offsets 0, 4 and 6; the other 24 bytes are read off
// the connection but not looked at.
Header decode(const std::array<std::uint8_t, 38>& bytes) {
    Header header{};
    std::memcpy(&header.sequence, &bytes[0], 4);
    std::memcpy(&header.channels, &bytes[4], 2);
    std::memcpy(&header.samples, &bytes[6], 8);
    return header;
}

// choices must not be empty; the result refers into choices, so with a temporary list it must be
// used within the same full expression.
template <class T>
const T& pick(std::mt19937_64& random, const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// "1000,2000" gives {1000, 2000}, an empty reply no values, and a trailing comma adds nothing; a
// field that is not a number makes std::stoull throw, which is not a Fault and so passes through
// run_session.
std::vector<std::uint64_t> parse_list(const std::string& reply) {
    std::vector<std::uint64_t> values;
    std::size_t start = 0;
    while (start < reply.size()) {
        const auto comma = reply.find(',', start);
        values.push_back(std::stoull(reply.substr(start, comma - start)));
        start = comma == std::string::npos ? reply.size() : comma + 1;
    }
    return values;
}

// The counter signal: each frame one above the last, modulo 2^channels.
void check_counter(const std::vector<std::uint8_t>& block, unsigned channels, std::uint64_t sequence) {
    // Frames take whole bytes, low byte first: 12 channels give 2-byte frames and mask 0xFFF, so
    // 0xFFF followed by 0x000 passes.
    const std::size_t frame_bytes = (channels + 7) / 8;
    const std::uint32_t mask = channels >= 32 ? 0xFFFF'FFFFu : (1u << channels) - 1;
    const auto frame = [&](std::size_t i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < frame_bytes; ++b) {
            value |= static_cast<std::uint32_t>(block[i * frame_bytes + b]) << (8 * b);
        }
        return value;
    };
    const std::size_t frames = block.size() / frame_bytes;
    for (std::size_t i = 1; i < frames; ++i) {
        if (frame(i) != ((frame(i - 1) + 1) & mask)) {
            throw Fault(fmt::format("waveform seq={}: frame {} is {} after {}", sequence, i, frame(i), frame(i - 1)));
        }
    }
}

void run(std::uint16_t port, std::mt19937_64& random, EndPoint end, SessionOutcome& outcome) {
    if (end == EndPoint::DataConnectionOnly) {
        Socket alone(port + 1);
        return;
    }
    Socket command(port);
    if (end == EndPoint::CommandConnectionOnly) {
        if (random() % 2 == 0) {
            command.send("*IDN?\n");
        }
        return;
    }
    Socket data(port + 1);
    if (end == EndPoint::BeforeAnyCommand) {
        return;
    }
    // Each query reads exactly one reply line, keeping replies in step with questions; the CHANS?
    // and DEPTHS? replies are read only for that.
    const auto query = [&command](const std::string& line) {
        command.send(line + "\n");
        return command.read_line("the reply to " + line);
    };
    query("*IDN?");
    if (end == EndPoint::AfterCommand) {
        return;
    }
    query("CHANS?");
    const auto rates = parse_list(query("RATES?"));
    query("DEPTHS?");
    if (rates.empty()) {
        throw Fault("no sample rates offered");
    }

    const std::uint64_t rate = pick(random, rates);
    const std::uint64_t depth = pick(random, std::vector<std::uint64_t>{1000, 2000, 5000, 10'000, 50'000, 200'000});
    const std::string settings = fmt::format("RATE {}\nDEPTH {}\n", rate, depth);
    if (end == EndPoint::InsideCommandLine) {
        // "RATE 1000\nDEPTH 1000\n" has 21 bytes, so 1 to 19 are sent: something always goes out
        // and the last line never gets its newline.
        const auto cut = std::uniform_int_distribution<std::size_t>(1, settings.size() - 2)(random);
        command.send(settings.substr(0, cut));
        return;
    }
    command.send(settings);
    // A line of the counter that changes within any capture, or none.
    if (random() % 2 == 0) {
        command.send(fmt::format("TRIG:SOU D{}\nTRIG:EDGE:DIR {}\nTRIG:LEV 0.000000\nTRIG:DELAY 0\n", random() % 8,
                                 pick(random, std::vector<std::string>{"RISING", "FALLING", "ANY"})));
    }
    // One session in three asks for one capture and one waveform; otherwise one to three
    // waveforms.
    const bool single = random() % 3 == 0;
    command.send(single ? "SINGLE\n" : "START\n");

    const int wanted = single ? 1 : static_cast<int>(random() % 3 + 1);
    int requests = 0;
    while (outcome.waveforms < static_cast<std::uint64_t>(wanted)) {
        // The cap counts captures with no samples too, so a trigger that never fires ends as a
        // fault rather than an endless loop.
        if (++requests > 50) {
            throw Fault("50 requests without the waveforms asked for");
        }
        if (query("ARMED?") != "1") {
            throw Fault("not armed after " + std::string(single ? "SINGLE" : "START"));
        }
        data.send("K");
        std::array<std::uint8_t, 38> bytes{};
        if (end == EndPoint::InsideHeader) {
            // The cut is 0 to 37, so the header always stays incomplete.
            const auto cut = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
            data.read_exact(bytes.data(), cut, "a header");
            return;
        }
        data.read_exact(bytes.data(), bytes.size(), "a header");
        const Header header = decode(bytes);
        if (header.samples == 0) {
            continue;  // the trigger did not fire in this capture
        }
        if (header.samples != depth) {
            throw Fault(fmt::format("waveform seq={} of {} samples, asked for {}", header.sequence, header.samples,
                                    depth));
        }
        // Example: 10,000 samples of 12 channels at 2 bytes a frame give 20,000 bytes.
        std::vector<std::uint8_t> block(header.samples * ((header.channels + 7u) / 8u));
        if (end == EndPoint::InsideBlock) {
            const auto cut = std::uniform_int_distribution<std::size_t>(0, block.size() - 1)(random);
            data.read_exact(block.data(), cut, "a sample block");
            return;
        }
        data.read_exact(block.data(), block.size(), "a sample block");
        check_counter(block, header.channels, header.sequence);
        ++outcome.waveforms;
        outcome.bytes += block.size();
    }
    // AfterWaveforms ends here too, without STOP.
    if (end == EndPoint::AfterStop) {
        command.send("STOP\n");
        if (query("ARMED?") != "0") {
            throw Fault("still armed after STOP");
        }
    }
}

}  // namespace

std::string_view name(EndPoint end) {
    switch (end) {
    case EndPoint::BeforeAnyCommand:
        return "before any command";
    case EndPoint::InsideCommandLine:
        return "inside a command line";
    case EndPoint::AfterCommand:
        return "after a command";
    case EndPoint::InsideHeader:
        return "inside a header";
    case EndPoint::InsideBlock:
        return "inside a block";
    case EndPoint::AfterStop:
        return "after STOP";
    case EndPoint::AfterWaveforms:
        return "after the waveforms";
    case EndPoint::CommandConnectionOnly:
        return "with a command connection only";
    case EndPoint::DataConnectionOnly:
        return "with a data connection only";
    }
    return "?";
}

SessionOutcome run_session(std::uint16_t port, std::mt19937_64& random, EndPoint end) {
    SessionOutcome outcome;
    try {
        run(port, random, end, outcome);
    } catch (const Fault& fault) {
        outcome.fault = fault.what();
    }
    return outcome;
}

}  // namespace soak
