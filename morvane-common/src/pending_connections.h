#pragma once

#include "twinlan.h"

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_common {

// An accepted connection that belongs to no session yet.
struct PendingConnection {
    FileDescriptor fd;
    // The peer's IPv4 address in network byte order, and it with its port as text.
    std::uint32_t address = 0;
    std::string peer;
    // When the connection was set up, and when it stops waiting for the
    // other half of its client.
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point deadline;
};

// Whether the peer has closed or reset the connection; a close is seen even
// behind bytes the peer sent before it that nobody has read yet.
bool peer_gone(int fd);

// The command and data connections accepted while no session runs, and which
// of them make a client: a data connection belongs to the newest command
// connection from its address opened before it. A connection whose peer has
// gone is dropped whenever it is looked at, and one that waits past its
// deadline is closed, each on its own clock.
class PendingConnections {
public:
    // More command connections than this wait in the listener's backlog.
    static constexpr std::size_t max_commands = 256;

    struct Pair {
        PendingConnection command;
        PendingConnection data;
    };

    bool room_for_command() const { return commands_.size() < max_commands; }
    void add_command(PendingConnection connection);
    void add_data(PendingConnection connection);

    // Closes every connection whose peer has gone.
    void drop_gone();
    // The first data connection, in order of arrival, that a waiting command
    // connection takes, with that command connection. A data connection that
    // none of them can take is closed with a warning: its client's command
    // connection, opened before it, would be waiting already.
    std::optional<Pair> take_pair();
    // Closes, with a warning, every connection waiting past its deadline.
    void expire(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    // One entry per connection, which polls as ready once its peer has gone.
    void watch(std::vector<pollfd>& fds) const;

    // Counts a connection that was gone before it was added.
    void count_gone(std::string_view kind, const std::string& peer);
    // How many connections have been dropped for a gone peer since the last call.
    std::size_t take_gone_count();

private:
    std::vector<PendingConnection> commands_;
    std::vector<PendingConnection> data_;
    std::size_t gone_ = 0;
};

}  // namespace morvane_common
