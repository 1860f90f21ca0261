#pragma once

#include "line_framer.h"
#include "result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace morvane_common {

// Failures of the transport that are not system errors.
enum class TwinLanError {
    InvalidUtf8 = 1,
    DataConnectionTimeout,
    // A write made no progress for the write time-out.
    WriteTimeout,
    // A command line grew past LineFramer::default_max_line_bytes.
    LineTooLong,
};

const std::error_category& twinlan_category();
std::error_code make_error_code(TwinLanError error);

}  // namespace morvane_common

template <>
struct std::is_error_code_enum<morvane_common::TwinLanError> : std::true_type {};

namespace morvane_common {

template <class T>
using IoResult = Result<T, std::error_code>;

// Owns one file descriptor and closes it when destroyed.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // A second descriptor on the same open file, close-on-exec.
    IoResult<FileDescriptor> duplicate() const;

private:
    int fd_ = -1;
};

// How the server holds its clients' connections, so that neither a silent
// peer nor a vanished one can keep it waiting.
struct ConnectionTimings {
    // A client that has opened only its command connection is given this
    // long to open the data connection.
    std::chrono::milliseconds data_wait{10'000};
    // A write that makes no progress for this long (takes less than 64 KiB,
    // when more is left) fails with WriteTimeout.
    std::chrono::milliseconds write_timeout{10'000};
    // Keepalive: the first probe after this long without traffic, then one
    // every interval; the connection fails when `probes` go unanswered, and
    // likewise when sent data stays unacknowledged for as long.
    std::chrono::seconds keepalive_idle{10};
    std::chrono::seconds keepalive_interval{5};
    int keepalive_probes = 3;
};

// A connected TCP socket.
class TcpStream {
public:
    explicit TcpStream(FileDescriptor fd, std::chrono::milliseconds write_timeout = ConnectionTimings{}.write_timeout);

    // Up to buffer.size() bytes, 0 at end of stream. Without `wait`, a socket
    // with nothing to read gives the error EAGAIN.
    IoResult<std::size_t> receive(std::span<std::uint8_t> buffer, bool wait = true);
    // Every byte, in as many writes as the socket needs; WriteTimeout when
    // the peer stops taking them.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    // As write_all, for a large block that is given up once sent: its whole
    // pages are lent to the socket instead of copied, and leave the block.
    IoResult<void> write_all_lending_pages(std::span<std::uint8_t> bytes);
    // Ends both directions of the connection, for every handle on it: a read
    // or write blocked in another thread returns at once.
    void shutdown() const;
    IoResult<TcpStream> try_clone() const;
    int native_handle() const { return fd_.get(); }
    // The peer's address and port, as it was when connected.
    const std::string& peer() const { return peer_; }

private:
    FileDescriptor fd_;
    std::chrono::milliseconds write_timeout_;
    std::string peer_;
};

// One accepted client: the command connection, read through a buffer and
// written through a second handle of its own, and the data connection.
class TwinLanConnection {
public:
    static constexpr std::size_t reader_buffer_size = 8192;

    // The next line without its trailing whitespace, or none at end of stream.
    IoResult<std::optional<std::string>> read_command();
    // The text and one line feed.
    IoResult<void> send_reply(std::string_view text);
    TcpStream& data_stream() { return data_stream_; }
    // The client's address and port, those of its command connection.
    const std::string& peer() const { return peer_; }
    // Ends both connections in both directions, so that whatever blocks on
    // either of them, in any thread, returns at once. Closing is left to the
    // destructor.
    void shutdown() const;

private:
    friend class TwinLanServer;
    TwinLanConnection(FileDescriptor command, std::string peer, FileDescriptor command_writer, TcpStream data_stream,
                      std::chrono::milliseconds write_timeout);

    FileDescriptor command_reader_;
    std::string peer_;
    std::vector<char> reader_buffer_;
    std::size_t buffered_begin_ = 0;
    std::size_t buffered_end_ = 0;
    LineFramer framer_;
    FileDescriptor command_writer_;
    std::chrono::milliseconds write_timeout_;
    TcpStream data_stream_;
};

class PendingConnections;
struct PendingConnection;

// The command listener on port P and the data listener on P + 1, on one
// IPv4 address (every interface by default). They are open only while no
// client is served: a second client is refused at connect.
class TwinLanServer {
public:
    static constexpr std::string_view any_address = "0.0.0.0";

    // `address` is a dotted IPv4 address; anything else gives EINVAL.
    static IoResult<TwinLanServer> bind(std::uint16_t port, std::string_view address = any_address,
                                        ConnectionTimings timings = {});
    // A failed bind, with a message naming the address and the port that
    // failed and which of the two it is.
    struct BindFailure {
        std::error_code error;
        std::string message;
    };
    static Result<TwinLanServer, BindFailure> bind_explained(std::uint16_t port,
                                                             std::string_view address = any_address,
                                                             ConnectionTimings timings = {});

    // Listens again if a client was served (retrying while the ports cannot
    // be bound), then blocks for a client: a data connection paired with the
    // newest command connection from its address opened before it, both
    // still open. Every connection accepted meanwhile waits on its own
    // clock; one whose peer has gone is dropped. Once a client is paired the
    // listeners close; what else waits stays for the next call.
    IoResult<TwinLanConnection> accept();

    const ConnectionTimings& timings() const { return timings_; }

    TwinLanServer(TwinLanServer&&) noexcept;
    TwinLanServer& operator=(TwinLanServer&&) noexcept;
    ~TwinLanServer();

private:
    // `address` in network byte order.
    TwinLanServer(std::uint32_t address, std::uint16_t port, FileDescriptor command_listener,
                  FileDescriptor data_listener, ConnectionTimings timings);

    void listen_again();
    // Takes every connection waiting in the listeners' backlogs.
    IoResult<void> accept_waiting();
    // Until a listener or a waiting connection has news, or the next deadline.
    IoResult<void> wait_for_news() const;
    IoResult<TwinLanConnection> start_session(PendingConnection command, PendingConnection data);

    std::uint32_t address_;
    std::uint16_t port_;
    FileDescriptor command_listener_;
    FileDescriptor data_listener_;
    std::unique_ptr<PendingConnections> pending_;
    ConnectionTimings timings_;
};

}  // namespace morvane_common
