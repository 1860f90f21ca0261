#pragma once

#include "result.h"

#include <chrono>
#include <cstdint>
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

// A connected TCP socket.
class TcpStream {
public:
    explicit TcpStream(FileDescriptor fd) : fd_(std::move(fd)) {}

    // One byte, or none at end of stream.
    IoResult<std::optional<std::uint8_t>> read_byte();
    // Every byte, in as many writes as the socket needs.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    // Ends reading on the socket, for every handle on it: a read blocked in
    // another thread returns end of stream.
    IoResult<void> shutdown_read() const;
    IoResult<TcpStream> try_clone() const;
    int native_handle() const { return fd_.get(); }

private:
    FileDescriptor fd_;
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

private:
    friend class TwinLanServer;
    TwinLanConnection(FileDescriptor command, FileDescriptor command_writer, TcpStream data_stream);

    FileDescriptor command_reader_;
    std::vector<char> reader_buffer_;
    std::size_t buffered_begin_ = 0;
    std::size_t buffered_end_ = 0;
    FileDescriptor command_writer_;
    TcpStream data_stream_;
};

// The command listener on port P and the data listener on P + 1, both on
// every IPv4 interface.
class TwinLanServer {
public:
    // A client that has opened only its command connection is given this
    // long to open the data connection, so that it cannot hold the server.
    static constexpr std::chrono::milliseconds default_data_timeout{10'000};

    static IoResult<TwinLanServer> bind(std::uint16_t port);

    // Blocks for a command connection, then for the data connection that
    // pairs with it (the next one accepted).
    IoResult<TwinLanConnection> accept(std::chrono::milliseconds data_timeout = default_data_timeout) const;

private:
    TwinLanServer(FileDescriptor command_listener, FileDescriptor data_listener);

    FileDescriptor command_listener_;
    FileDescriptor data_listener_;
};

}  // namespace morvane_common
