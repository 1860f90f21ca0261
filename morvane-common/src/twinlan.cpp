/*
 * Serves one client at a time over two TCP ports, commands on port P and bulk data on P+1, pairing
 * each client's two connections into a session. accept reopens the listeners when closed, then
 * loops: accept_waiting drains both non-blocking listeners into the pending set, a complete pair
 * starts a session, expired entries are dropped, and wait_for_news polls until something arrives
 * or the next deadline passes. start_session tunes both sockets, splits the command socket into a
 * reading and a writing descriptor, moves what waits in the backlogs into the pending set and
 * closes both listeners until the next accept. FileDescriptor owns each descriptor and closes it
 * when replaced or destroyed.
 */
#include "twinlan.h"

#include "log.h"
#include "pending_connections.h"
#include "socket_send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace morvane_common {

namespace {

spdlog::logger& logger() {
    // Looked up once, on first use; later calls return the same logger.
    static spdlog::logger& instance = log::get("morvane_common::twinlan");
    return instance;
}

class TwinLanCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "twinlan"; }
    std::string message(int value) const override {
        // Values outside TwinLanError fall through to the generic text below.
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

// Reads errno, so it must be called before anything else can change it.
std::error_code last_error() {
    return {errno, std::system_category()};
}

constexpr int listen_backlog = 128;

// Non-blocking, so that one wait covers both listeners and the connections
// that wait for their other half.
IoResult<FileDescriptor> listen_on(std::uint32_t address_ip, std::uint16_t port) {
    // SOCK_CLOEXEC keeps the listener out of programs started with exec.
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return fail(last_error());
    }
    const int reuse = 1;
    // SO_REUSEADDR lets listen_again bind the ports again while connections of the last session
    // are still in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        return fail(last_error());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // address_ip comes from inet_pton already in network byte order; only the port needs htons.
    address.sin_addr.s_addr = address_ip;
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(last_error());
    }
    if (::listen(fd.get(), listen_backlog) != 0) {
        return fail(last_error());
    }
    return fd;
}

struct Listeners {
    FileDescriptor command;
    FileDescriptor data;
};

// Both listeners or neither; a failure says which port failed.
struct ListenFailure {
    std::error_code error;
    bool data_port = false;
};

// If the data port fails, the command listener is closed when `command` goes out of scope, so no
// half pair stays bound.
Result<Listeners, ListenFailure> listen_on_both(std::uint32_t address_ip, std::uint16_t port) {
    auto command = listen_on(address_ip, port);
    if (!command) {
        return fail(ListenFailure{command.error(), false});
    }
    // The cast keeps the sum in 16 bits, so port 65535 gives data port 0.
    auto data = listen_on(address_ip, static_cast<std::uint16_t>(port + 1));
    if (!data) {
        return fail(ListenFailure{data.error(), true});
    }
    return Listeners{std::move(command).value(), std::move(data).value()};
}

// "port 5025 on 0.0.0.0 (the data port, P+1) is already in use": a taken
// data port alone is otherwise a puzzle, the command port being free.
std::string listen_failure_text(const ListenFailure& failure, std::string_view address,
                                std::uint16_t port) {
    const std::string which = failure.data_port
                                  ? fmt::format("port {} on {} (the data port, P+1)", port + 1, address)
                                  : fmt::format("port {} on {} (the command port)", port, address);
    // Comparing with std::errc matches EADDRINUSE through the system category's mapping to generic
    // conditions.
    if (failure.error == std::errc::address_in_use) {
        return which + " is already in use";
    }
    return fmt::format("{}: {}", which, failure.error.message());
}

std::string peer_text(const sockaddr_in& address) {
    // The buffer starts zeroed, so a failing inet_ntop leaves an empty address in the text.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

// value is a local copy whose address and size setsockopt reads, so T sets the option's length:
// int for most options, unsigned for TCP_USER_TIMEOUT.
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
    // The counts go to the kernel as they are; Linux reads TCP_KEEPIDLE and TCP_KEEPINTVL in
    // seconds and TCP_USER_TIMEOUT in milliseconds.
    const auto idle = static_cast<int>(timings.keepalive_idle.count());
    const auto interval = static_cast<int>(timings.keepalive_interval.count());
    // With 10 s idle, 5 s interval and 3 probes, the user time-out comes to 10 + 3 × 5 = 25 s,
    // passed as 25000.
    const int probes = timings.keepalive_probes;
    // Data that stays unacknowledged for as long as keepalive would wait
    // fails the connection too; keepalive sends no probes while data is out.
    const auto user_timeout = static_cast<unsigned>(
        duration_cast<milliseconds>(timings.keepalive_idle + probes * timings.keepalive_interval).count());
    // Every option is set while the list is built, left to right, before any result is checked;
    // the loop then returns the first failure in that order.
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
std::chrono::steady_clock::time_point opened_at(const FileDescriptor& fd) {
    // tcpi_last_data_sent counts milliseconds; if the query fails the connection is taken as
    // opened now.
    tcp_info info{};
    socklen_t length = sizeof info;
    const auto now = std::chrono::steady_clock::now();
    if (::getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return now;
    }
    return now - std::chrono::milliseconds(info.tcpi_last_data_sent);
}

}  // namespace

const std::error_category& twinlan_category() {
    // One instance for the whole program, since error_code compares categories by identity.
    static const TwinLanCategory category;
    return category;
}

// Found by argument-dependent lookup when a std::error_code is built from a TwinLanError, as
// read_command does.
std::error_code make_error_code(TwinLanError error) {
    return {static_cast<int>(error), twinlan_category()};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, self-assignment would close the descriptor it keeps; otherwise the old
    // descriptor is closed before the new one is taken.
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
    // Leaves -1 behind so the destructor closes nothing; the caller then owns the returned
    // descriptor.
    return std::exchange(fd_, -1);
}

IoResult<FileDescriptor> FileDescriptor::duplicate() const {
    // The copy takes the lowest free number and is close-on-exec; both refer to the same socket,
    // so a shutdown through either ends it for both, while closing one leaves the other open.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return fail(last_error());
    }
    return FileDescriptor(copy);
}

TcpStream::TcpStream(FileDescriptor fd, std::chrono::milliseconds write_timeout)
    : fd_(std::move(fd)), write_timeout_(write_timeout) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // peer_ stays empty when the peer cannot be read or is not IPv4.
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        peer_ = peer_text(address);
    }
}

IoResult<std::size_t> TcpStream::receive(std::span<std::uint8_t> buffer, bool wait) {
    for (;;) {
        // Without wait, MSG_DONTWAIT turns an empty receive queue into a failure (EAGAIN) instead
        // of a block; a result of 0 is end of stream or an empty buffer. Interrupted calls are
        // retried.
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

// Acts on the socket, not the descriptor, so it also ends reads and writes on every duplicate,
// such as a clone held by another thread.
void TcpStream::shutdown() const {
    // Fails only on a connection that is already gone.
    static_cast<void>(::shutdown(fd_.get(), SHUT_RDWR));
}

IoResult<TcpStream> TcpStream::try_clone() const {
    auto copy = fd_.duplicate();
    if (!copy) {
        return fail(copy.error());
    }
    TcpStream clone(std::move(copy).value(), write_timeout_);
    // The peer text is copied from this stream, replacing whatever the new constructor read.
    clone.peer_ = peer_;
    return clone;
}

// command_reader_ and command_writer_ are two descriptors of one command socket, so reading and
// replying go through separate descriptors.
TwinLanConnection::TwinLanConnection(FileDescriptor command, std::string peer, FileDescriptor command_writer,
                                     TcpStream data_stream, std::chrono::milliseconds write_timeout)
    : command_reader_(std::move(command)),
      peer_(std::move(peer)),
      reader_buffer_(reader_buffer_size),
      command_writer_(std::move(command_writer)),
      write_timeout_(write_timeout),
      data_stream_(std::move(data_stream)) {}

IoResult<std::optional<std::string>> TwinLanConnection::read_command() {
    // Bytes left between buffered_begin_ and buffered_end_ by an earlier call are offered to the
    // framer before any new read; append returns how many it took, so what follows a finished line
    // stays for the next command.
    while (!framer_.complete() && !framer_.too_long()) {
        if (buffered_begin_ == buffered_end_) {
            const ssize_t n = ::read(command_reader_.get(), reader_buffer_.data(), reader_buffer_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_error());
            }
            // End of stream stops reading; whatever the framer holds is handled below.
            if (n == 0) {
                break;
            }
            buffered_begin_ = 0;
            buffered_end_ = static_cast<std::size_t>(n);
        }
        buffered_begin_ += framer_.append(
            std::string_view(reader_buffer_.data() + buffered_begin_, buffered_end_ - buffered_begin_));
    }
    // An empty framer after end of stream yields an empty optional rather than a line.
    if (framer_.empty()) {
        return std::optional<std::string>();
    }
    auto line = framer_.take();
    // Either problem fails the call instead of returning the text.
    if (line.problem == LineFramer::Problem::TooLong) {
        return fail(std::error_code(TwinLanError::LineTooLong));
    }
    if (line.problem == LineFramer::Problem::InvalidUtf8) {
        return fail(std::error_code(TwinLanError::InvalidUtf8));
    }
    return std::optional<std::string>(std::move(line.text));
}

IoResult<void> TwinLanConnection::send_reply(std::string_view text) {
    // The newline is appended to a copy so the reply and its terminator go out through one
    // send_all.
    std::string reply;
    reply.reserve(text.size() + 1);
    reply.append(text).push_back('\n');
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    return send_all(command_writer_.get(), bytes, write_timeout_);
}

void TwinLanConnection::shutdown() const {
    // Shutting down the writer's socket also ends reads on command_reader_, which shares it, so a
    // thread blocked in read_command returns.
    static_cast<void>(::shutdown(command_writer_.get(), SHUT_RDWR));
    data_stream_.shutdown();
}

TwinLanServer::TwinLanServer(std::uint32_t address, std::uint16_t port, FileDescriptor command_listener,
                             FileDescriptor data_listener, ConnectionTimings timings)
    : address_(address),
      port_(port),
      command_listener_(std::move(command_listener)),
      data_listener_(std::move(data_listener)),
      pending_(std::make_unique<PendingConnections>()),
      timings_(timings) {}

// pending_ is held through a pointer, so these are defaulted here, where PendingConnections is a
// complete type the pointer can destroy.
TwinLanServer::TwinLanServer(TwinLanServer&&) noexcept = default;
TwinLanServer& TwinLanServer::operator=(TwinLanServer&&) noexcept = default;
TwinLanServer::~TwinLanServer() = default;

IoResult<TwinLanServer> TwinLanServer::bind(std::uint16_t port, std::string_view address, ConnectionTimings timings) {
    // Keeps only the error code of bind_explained, dropping its explanatory text.
    auto bound = bind_explained(port, address, timings);
    if (!bound) {
        return fail(bound.error().error);
    }
    return std::move(bound).value();
}

Result<TwinLanServer, TwinLanServer::BindFailure> TwinLanServer::bind_explained(
    std::uint16_t port, std::string_view address, ConnectionTimings timings) {
    in_addr address_ip{};
    // inet_pton needs a NUL-terminated string, hence the copy; only a return of 1 is a parsed
    // address.
    if (::inet_pton(AF_INET, std::string(address).c_str(), &address_ip) != 1) {
        const auto invalid = std::make_error_code(std::errc::invalid_argument);
        return fail(BindFailure{invalid, fmt::format("'{}' is not a dotted IPv4 address", address)});
    }
    auto listeners = listen_on_both(address_ip.s_addr, port);
    if (!listeners) {
        return fail(BindFailure{listeners.error().error,
                                listen_failure_text(listeners.error(), address, port)});
    }
    logger().info("Command socket listening on port {}", port);
    logger().info("Data socket listening on port {}", port + 1);
    if (address != any_address) {
        logger().info("Listening on {} only", address);
    }
    // The address and port are kept so listen_again can bind the same pair after each session.
    return TwinLanServer(address_ip.s_addr, port, std::move(listeners.value().command),
                         std::move(listeners.value().data), timings);
}

void TwinLanServer::listen_again() {
    using namespace std::chrono_literals;
    auto pause = 50ms;
    // Returns at once while the listeners are open; only the command listener is tested, as
    // listen_on_both sets both or neither.
    for (bool failed_before = false; !command_listener_.valid(); failed_before = true) {
        auto listeners = listen_on_both(address_, port_);
        if (listeners) {
            command_listener_ = std::move(listeners.value().command);
            data_listener_ = std::move(listeners.value().data);
            logger().info("Accepting connections again on ports {} and {}", port_, port_ + 1);
            return;
        }
        // Said once, not at every retry.
        if (!failed_before) {
            logger().error("Cannot listen on ports {} and {} again: {}; retrying", port_, port_ + 1,
                           listeners.error().error.message());
        }
        // Blocks the caller until both ports bind, pausing 50, 100, 200, 400 and 800 ms, then 1 s
        // between tries.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(2 * pause, 1s);
    }
}

IoResult<void> TwinLanServer::accept_waiting() {
    // Data connections first: a client opens its data connection after its
    // command connection, which is then in its backlog already and is taken
    // before the data connection is looked at.
    for (const bool command : {false, true}) {
        const FileDescriptor& listener = command ? command_listener_ : data_listener_;
        // Command connections are taken only while the pending set has room, the rest waiting in
        // the listener's backlog; data connections are always taken.
        while (!command || pending_->room_for_command()) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            // accept4 without SOCK_NONBLOCK gives a blocking socket on Linux, whatever the
            // listener's mode.
            FileDescriptor fd(
                ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
            if (!fd.valid()) {
                // A connection reset before it was taken leaves nothing to take.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                // An empty backlog ends this listener's turn.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                return fail(last_error());
            }
            const auto opened = opened_at(fd);
            // Each connection gets a deadline data_wait from now, which the pending set's expiry
            // and next_deadline go by.
            PendingConnection connection{std::move(fd), address.sin_addr.s_addr, peer_text(address), opened,
                                         std::chrono::steady_clock::now() + timings_.data_wait};
            // A connection whose peer has already gone is counted, then closed as `connection`
            // goes out of scope.
            if (peer_gone(connection.fd.get())) {
                pending_->count_gone(command ? "command" : "data", connection.peer);
            } else if (command) {
                pending_->add_command(std::move(connection));
            } else {
                pending_->add_data(std::move(connection));
            }
        }
    }
    return {};
}

IoResult<void> TwinLanServer::wait_for_news() const {
    using namespace std::chrono;
    std::vector<pollfd> fds;
    // A full pending set leaves the command listener out, so a backlog it may not take cannot wake
    // poll again and again.
    if (pending_->room_for_command()) {
        fds.push_back(pollfd{command_listener_.get(), POLLIN, 0});
    }
    fds.push_back(pollfd{data_listener_.get(), POLLIN, 0});
    pending_->watch(fds);
    int timeout = -1;
    if (const auto deadline = pending_->next_deadline()) {
        // Rounded up so poll does not wake just before the deadline and loop; a deadline already
        // passed gives 0, and none gives -1, an unbounded wait.
        timeout = static_cast<int>(
            std::max(ceil<milliseconds>(*deadline - steady_clock::now()), milliseconds::zero()).count());
    }
    // An interrupted poll counts as news; which descriptors are ready is not read, since the
    // caller tries every listener and pending connection again.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        return fail(last_error());
    }
    return {};
}

IoResult<TwinLanConnection> TwinLanServer::accept() {
    // Reopens the listeners that start_session closed, blocking until it can.
    listen_again();
    logger().info("Waiting for command connection on port {}...", port_);
    for (;;) {
        if (auto taken = accept_waiting(); !taken) {
            return fail(taken.error());
        }
        // A pair is looked for after every round of accepting, before expiry and before waiting.
        if (auto pair = pending_->take_pair()) {
            return start_session(std::move(pair->command), std::move(pair->data));
        }
        pending_->expire(std::chrono::steady_clock::now());
        if (auto waited = wait_for_news(); !waited) {
            return fail(waited.error());
        }
    }
}

IoResult<TwinLanConnection> TwinLanServer::start_session(PendingConnection command, PendingConnection data) {
    logger().info("Command connection from {}", command.peer);
    logger().info("Data connection from {}", data.peer);
    if (const auto gone = pending_->take_gone_count(); gone > 0) {
        logger().info("Dropped {} connection{} whose peer{} had gone", gone, gone == 1 ? "" : "s",
                      gone == 1 ? "" : "s");
    }
    // A failure here drops both connections and leaves the listeners open.
    for (const auto* fd : {&command.fd, &data.fd}) {
        if (auto status = configure_client_socket(*fd, timings_); !status) {
            return fail(status.error());
        }
    }
    // A second descriptor of the command socket, used for replies while the first is read.
    auto writer = command.fd.duplicate();
    if (!writer) {
        return fail(writer.error());
    }
    // Closed, a listener refuses a second client at connect rather than
    // holding it in its backlog unanswered. What its backlog holds would be
    // reset, under a client that may already be writing: it is taken first,
    // to wait for the next call.
    if (auto taken = accept_waiting(); !taken) {
        logger().warn("Could not take the connections waiting in the backlog: {}", taken.error().message());
    }
    // The listeners close even when taking the backlog failed; connections already taken stay
    // pending for the next accept.
    command_listener_ = FileDescriptor();
    data_listener_ = FileDescriptor();
    logger().info("Refusing connections while a client is served");
    // The data stream and the command writer share timings_.write_timeout.
    return TwinLanConnection(std::move(command.fd), std::move(command.peer), std::move(writer).value(),
                             TcpStream(std::move(data.fd), timings_.write_timeout), timings_.write_timeout);
}

}  // namespace morvane_common
