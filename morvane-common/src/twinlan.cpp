#include "twinlan.h"

#include "log.h"
#include "socket_send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane_common {

namespace {

spdlog::logger& logger() {
    static spdlog::logger& instance = log::get("morvane_common::twinlan");
    return instance;
}

class TwinLanCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "twinlan"; }
    std::string message(int value) const override {
        switch (static_cast<TwinLanError>(value)) {
        case TwinLanError::InvalidUtf8:
            return "stream did not contain valid UTF-8";
        case TwinLanError::DataConnectionTimeout:
            return "timed out waiting for the data connection";
        case TwinLanError::WriteTimeout:
            return "the client took no data within the write time-out";
        case TwinLanError::LineTooLong:
            return "command line longer than 1 MiB";
        }
        return "unknown twinlan error";
    }
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

constexpr int listen_backlog = 128;

IoResult<FileDescriptor> listen_on(in_addr address_ip, std::uint16_t port, int extra_flags) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
    if (!fd.valid()) {
        return fail(last_error());
    }
    const int reuse = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        return fail(last_error());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = address_ip;
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(last_error());
    }
    if (::listen(fd.get(), listen_backlog) != 0) {
        return fail(last_error());
    }
    return fd;
}

IoResult<std::uint16_t> local_port(const FileDescriptor& listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(last_error());
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

struct Accepted {
    FileDescriptor fd;
    in_addr address;
    std::string peer;
};

std::string peer_text(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

// One accept4 call; EAGAIN and friends come back as errors.
IoResult<Accepted> accept_once(const FileDescriptor& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    for (;;) {
        const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            return Accepted{FileDescriptor(fd), address.sin_addr, peer_text(address)};
        }
        if (errno != EINTR) {
            return fail(last_error());
        }
    }
}

// Accept on a non-blocking listener, waiting at most until the deadline.
IoResult<Accepted> accept_before(const FileDescriptor& listener, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto remaining = ceil<milliseconds>(deadline - steady_clock::now());
        if (remaining <= milliseconds::zero()) {
            return fail(std::error_code(TwinLanError::DataConnectionTimeout));
        }
        pollfd waiting{listener.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(remaining.count()));
        if (ready < 0 && errno != EINTR) {
            return fail(last_error());
        }
        if (ready <= 0) {
            continue;
        }
        auto accepted = accept_once(listener);
        if (accepted) {
            return accepted;
        }
        // A connection that was reset before we took it leaves nothing to accept.
        const int code = accepted.error().value();
        if (code != EAGAIN && code != EWOULDBLOCK && code != ECONNABORTED) {
            return accepted;
        }
    }
}

template <class T>
IoResult<void> set_option(const FileDescriptor& fd, int level, int name, T value) {
    if (::setsockopt(fd.get(), level, name, &value, sizeof value) != 0) {
        return fail(last_error());
    }
    return {};
}

// No delay, and keepalive, so that a peer that vanishes fails the connection
// instead of holding it.
IoResult<void> configure_client_socket(const FileDescriptor& fd, const ConnectionTimings& timings) {
    using namespace std::chrono;
    const auto idle = static_cast<int>(timings.keepalive_idle.count());
    const auto interval = static_cast<int>(timings.keepalive_interval.count());
    const int probes = timings.keepalive_probes;
    // Data that stays unacknowledged for as long as keepalive would wait
    // fails the connection too; keepalive sends no probes while data is out.
    const auto user_timeout = static_cast<unsigned>(
        duration_cast<milliseconds>(timings.keepalive_idle + probes * timings.keepalive_interval).count());
    for (auto status : {set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1), set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1), set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle),
                        set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval),
                        set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, probes),
                        set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout)}) {
        if (!status) {
            return status;
        }
    }
    return {};
}

// When the connection was set up, from the kernel's count of the time since
// the last data was sent on it, which is its age while nothing has been sent.
std::optional<std::chrono::steady_clock::time_point> opened_at(const FileDescriptor& fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    const auto now = std::chrono::steady_clock::now();
    if (::getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::nullopt;
    }
    return now - std::chrono::milliseconds(info.tcpi_last_data_sent);
}

// The kernel counts that age in clock ticks of up to 10 ms.
constexpr std::chrono::milliseconds age_tolerance{20};

// Why an accepted connection can no longer be used, if it cannot. What its
// peer has already sent is left for whoever reads it.
std::optional<std::string> already_ended(const FileDescriptor& fd) {
    char byte = 0;
    const ssize_t peeked = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
        return std::string("its peer has already closed it");
    }
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fmt::format("it has already failed: {}", std::strerror(errno));
    }
    return std::nullopt;
}

// Why a data connection cannot belong to the command connection, if it cannot.
std::optional<std::string> stray_reason(const Accepted& data, const Accepted& command,
                                        std::optional<std::chrono::steady_clock::time_point> command_opened) {
    if (data.address.s_addr != command.address.s_addr) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &command.address, text, sizeof text);
        return fmt::format("it does not come from the command connection's address {}", text);
    }
    if (auto ended = already_ended(data.fd)) {
        return ended;
    }
    // A client opens its data connection after its command connection; one
    // opened before was left by someone else, or waited for an earlier one.
    const auto data_opened = opened_at(data.fd);
    if (command_opened && data_opened && *data_opened + age_tolerance < *command_opened) {
        const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(*command_opened - *data_opened);
        return fmt::format("it was opened {} ms before the command connection", early.count());
    }
    return std::nullopt;
}

// Blocks for the next command connection and sets it up.
IoResult<Accepted> accept_command(const FileDescriptor& listener, std::uint16_t port,
                                  const ConnectionTimings& timings) {
    logger().info("Waiting for command connection on port {}...", port);
    auto command = accept_once(listener);
    if (!command) {
        return command;
    }
    logger().info("Command connection from {}", command.value().peer);
    if (auto status = configure_client_socket(command.value().fd, timings); !status) {
        return fail(status.error());
    }
    return command;
}

}  // namespace

const std::error_category& twinlan_category() {
    static const TwinLanCategory category;
    return category;
}

std::error_code make_error_code(TwinLanError error) {
    return {static_cast<int>(error), twinlan_category()};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int FileDescriptor::release() {
    return std::exchange(fd_, -1);
}

IoResult<FileDescriptor> FileDescriptor::duplicate() const {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return fail(last_error());
    }
    return FileDescriptor(copy);
}

IoResult<std::size_t> TcpStream::receive(std::span<std::uint8_t> buffer, bool wait) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(last_error());
        }
    }
}

IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
    return send_all(fd_.get(), bytes, write_timeout_);
}

IoResult<void> TcpStream::write_all_lending_pages(std::span<std::uint8_t> bytes) {
    return send_all_lending_pages(fd_.get(), bytes, write_timeout_);
}

void TcpStream::shutdown() const {
    // Fails only on a connection that is already gone.
    static_cast<void>(::shutdown(fd_.get(), SHUT_RDWR));
}

IoResult<TcpStream> TcpStream::try_clone() const {
    auto copy = fd_.duplicate();
    if (!copy) {
        return fail(copy.error());
    }
    return TcpStream(std::move(copy).value(), write_timeout_);
}

TwinLanConnection::TwinLanConnection(FileDescriptor command, FileDescriptor command_writer, TcpStream data_stream,
                                     std::chrono::milliseconds write_timeout)
    : command_reader_(std::move(command)),
      reader_buffer_(reader_buffer_size),
      command_writer_(std::move(command_writer)),
      write_timeout_(write_timeout),
      data_stream_(std::move(data_stream)) {}

IoResult<std::optional<std::string>> TwinLanConnection::read_command() {
    while (!framer_.complete() && !framer_.too_long()) {
        if (buffered_begin_ == buffered_end_) {
            const ssize_t n = ::read(command_reader_.get(), reader_buffer_.data(), reader_buffer_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_error());
            }
            if (n == 0) {
                break;
            }
            buffered_begin_ = 0;
            buffered_end_ = static_cast<std::size_t>(n);
        }
        buffered_begin_ += framer_.append(
            std::string_view(reader_buffer_.data() + buffered_begin_, buffered_end_ - buffered_begin_));
    }
    if (framer_.empty()) {
        return std::optional<std::string>();
    }
    auto line = framer_.take();
    if (line.problem == LineFramer::Problem::TooLong) {
        return fail(std::error_code(TwinLanError::LineTooLong));
    }
    if (line.problem == LineFramer::Problem::InvalidUtf8) {
        return fail(std::error_code(TwinLanError::InvalidUtf8));
    }
    return std::optional<std::string>(std::move(line.text));
}

IoResult<void> TwinLanConnection::send_reply(std::string_view text) {
    std::string reply;
    reply.reserve(text.size() + 1);
    reply.append(text).push_back('\n');
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    return send_all(command_writer_.get(), bytes, write_timeout_);
}

void TwinLanConnection::shutdown() const {
    static_cast<void>(::shutdown(command_writer_.get(), SHUT_RDWR));
    data_stream_.shutdown();
}

TwinLanServer::TwinLanServer(FileDescriptor command_listener, FileDescriptor data_listener, ConnectionTimings timings)
    : command_listener_(std::move(command_listener)), data_listener_(std::move(data_listener)), timings_(timings) {}

IoResult<TwinLanServer> TwinLanServer::bind(std::uint16_t port, std::string_view address, ConnectionTimings timings) {
    in_addr address_ip{};
    if (::inet_pton(AF_INET, std::string(address).c_str(), &address_ip) != 1) {
        return fail(std::make_error_code(std::errc::invalid_argument));
    }
    auto command = listen_on(address_ip, port, 0);
    if (!command) {
        return fail(command.error());
    }
    const auto data_port = static_cast<std::uint16_t>(port + 1);
    // Non-blocking, so that waiting for the data connection can be bounded.
    auto data = listen_on(address_ip, data_port, SOCK_NONBLOCK);
    if (!data) {
        return fail(data.error());
    }
    logger().info("Command socket listening on port {}", port);
    logger().info("Data socket listening on port {}", data_port);
    if (address != any_address) {
        logger().info("Listening on {} only", address);
    }
    return TwinLanServer(std::move(command).value(), std::move(data).value(), timings);
}

IoResult<TwinLanConnection> TwinLanServer::accept() const {
    const auto command_port = local_port(command_listener_);
    if (!command_port) {
        return fail(command_port.error());
    }
    const auto data_port = local_port(data_listener_);
    if (!data_port) {
        return fail(data_port.error());
    }

    auto command = accept_command(command_listener_, command_port.value(), timings_);
    if (!command) {
        return fail(command.error());
    }
    auto command_opened = opened_at(command.value().fd);

    logger().info("Waiting for data connection on port {}...", data_port.value());
    auto deadline = std::chrono::steady_clock::now() + timings_.data_wait;
    for (;;) {
        auto data = accept_before(data_listener_, deadline);
        if (!data) {
            return fail(data.error());
        }
        // An open data connection after a command connection that has ended
        // is a later client's, whose command connection waits behind the one
        // that ended. A client that has left altogether is paired as it came,
        // and its session ends at once.
        if (const auto ended = already_ended(command.value().fd); ended && !already_ended(data.value().fd)) {
            logger().warn("Closing command connection from {}: {}", command.value().peer, *ended);
            command = accept_command(command_listener_, command_port.value(), timings_);
            if (!command) {
                return fail(command.error());
            }
            command_opened = opened_at(command.value().fd);
            deadline = std::chrono::steady_clock::now() + timings_.data_wait;
        }
        if (const auto reason = stray_reason(data.value(), command.value(), command_opened)) {
            logger().warn("Closing data connection from {}: {}", data.value().peer, *reason);
            continue;
        }
        logger().info("Data connection from {}", data.value().peer);
        if (auto status = configure_client_socket(data.value().fd, timings_); !status) {
            return fail(status.error());
        }
        auto writer = command.value().fd.duplicate();
        if (!writer) {
            return fail(writer.error());
        }
        return TwinLanConnection(std::move(command.value().fd), std::move(writer).value(),
                                 TcpStream(std::move(data.value().fd), timings_.write_timeout),
                                 timings_.write_timeout);
    }
}

}  // namespace morvane_common
