#include "twinlan.h"

#include "log.h"
#include "text.h"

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
        }
        return "unknown twinlan error";
    }
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

constexpr int listen_backlog = 128;

IoResult<FileDescriptor> listen_on(std::uint16_t port, int extra_flags) {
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
    address.sin_addr.s_addr = htonl(INADDR_ANY);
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
            return Accepted{FileDescriptor(fd), peer_text(address)};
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

IoResult<void> set_no_delay(const FileDescriptor& fd) {
    const int enable = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable) != 0) {
        return fail(last_error());
    }
    return {};
}

IoResult<void> send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that has gone away is an error, not a signal.
        const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_error());
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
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

IoResult<std::optional<std::uint8_t>> TcpStream::read_byte() {
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
        if (n == 1) {
            return std::optional<std::uint8_t>(byte);
        }
        if (n == 0) {
            return std::optional<std::uint8_t>();
        }
        if (errno != EINTR) {
            return fail(last_error());
        }
    }
}

IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
    return send_all(fd_.get(), bytes.data(), bytes.size());
}

IoResult<void> TcpStream::shutdown_read() const {
    if (::shutdown(fd_.get(), SHUT_RD) != 0) {
        return fail(last_error());
    }
    return {};
}

IoResult<TcpStream> TcpStream::try_clone() const {
    auto copy = fd_.duplicate();
    if (!copy) {
        return fail(copy.error());
    }
    return TcpStream(std::move(copy).value());
}

TwinLanConnection::TwinLanConnection(FileDescriptor command, FileDescriptor command_writer, TcpStream data_stream)
    : command_reader_(std::move(command)),
      reader_buffer_(reader_buffer_size),
      command_writer_(std::move(command_writer)),
      data_stream_(std::move(data_stream)) {}

IoResult<std::optional<std::string>> TwinLanConnection::read_command() {
    std::string line;
    for (;;) {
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
        const char* begin = reader_buffer_.data() + buffered_begin_;
        const std::size_t available = buffered_end_ - buffered_begin_;
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
        const std::size_t taken = newline != nullptr ? static_cast<std::size_t>(newline - begin) + 1 : available;
        line.append(begin, taken);
        buffered_begin_ += taken;
        if (newline != nullptr) {
            break;
        }
    }
    if (line.empty()) {
        return std::optional<std::string>();
    }
    if (!is_valid_utf8(line)) {
        return fail(std::error_code(TwinLanError::InvalidUtf8));
    }
    line.resize(trim_end_whitespace(line).size());
    return std::optional<std::string>(std::move(line));
}

IoResult<void> TwinLanConnection::send_reply(std::string_view text) {
    std::string reply;
    reply.reserve(text.size() + 1);
    reply.append(text).push_back('\n');
    return send_all(command_writer_.get(), reply.data(), reply.size());
}

TwinLanServer::TwinLanServer(FileDescriptor command_listener, FileDescriptor data_listener)
    : command_listener_(std::move(command_listener)), data_listener_(std::move(data_listener)) {}

IoResult<TwinLanServer> TwinLanServer::bind(std::uint16_t port) {
    auto command = listen_on(port, 0);
    if (!command) {
        return fail(command.error());
    }
    const auto data_port = static_cast<std::uint16_t>(port + 1);
    // Non-blocking, so that waiting for the data connection can be bounded.
    auto data = listen_on(data_port, SOCK_NONBLOCK);
    if (!data) {
        return fail(data.error());
    }
    logger().info("Command socket listening on port {}", port);
    logger().info("Data socket listening on port {}", data_port);
    return TwinLanServer(std::move(command).value(), std::move(data).value());
}

IoResult<TwinLanConnection> TwinLanServer::accept(std::chrono::milliseconds data_timeout) const {
    const auto command_port = local_port(command_listener_);
    if (!command_port) {
        return fail(command_port.error());
    }
    const auto data_port = local_port(data_listener_);
    if (!data_port) {
        return fail(data_port.error());
    }

    logger().info("Waiting for command connection on port {}...", command_port.value());
    auto command = accept_once(command_listener_);
    if (!command) {
        return fail(command.error());
    }
    logger().info("Command connection from {}", command.value().peer);
    if (auto status = set_no_delay(command.value().fd); !status) {
        return fail(status.error());
    }

    logger().info("Waiting for data connection on port {}...", data_port.value());
    auto data = accept_before(data_listener_, std::chrono::steady_clock::now() + data_timeout);
    if (!data) {
        return fail(data.error());
    }
    logger().info("Data connection from {}", data.value().peer);
    if (auto status = set_no_delay(data.value().fd); !status) {
        return fail(status.error());
    }

    auto writer = command.value().fd.duplicate();
    if (!writer) {
        return fail(writer.error());
    }
    return TwinLanConnection(std::move(command.value().fd), std::move(writer).value(),
                             TcpStream(std::move(data.value().fd)));
}

}  // namespace morvane_common
