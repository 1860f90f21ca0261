/*
 * Holds accepted command and data connections until they can be paired into a client, and removes
 * those that go stale. Callers add connections with add_command and add_data; take_pair first
 * drops any whose peer has hung up, then walks the data connections in arrival order, matching
 * each to the newest command connection from the same address opened no later than it plus a small
 * tolerance, and discards unmatched ones with a reason from stray_reason. expire removes
 * connections past their deadline, next_deadline gives the earliest deadline for a poll timeout,
 * and watch adds every waiting descriptor to a poll set so that a hang-up wakes the caller.
 */
#include "pending_connections.h"

#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace morvane_common {

namespace {

// The function-local static looks the logger up once, on first use, and reuses that reference
// afterwards.
spdlog::logger& logger() {
    static spdlog::logger& instance = log::get("morvane_common::twinlan");
    return instance;
}

// The kernel counts a connection's age in clock ticks of up to 10 ms.
constexpr std::chrono::milliseconds age_tolerance{20};

// Renders an IPv4 address held in network byte order as dotted text; the zeroed buffer gives an
// empty string if inet_ntop fails.
std::string address_text(std::uint32_t address) {
    in_addr ip{};
    ip.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip, text, sizeof text);
    return text;
}

// Why no waiting command connection can take `data`.
std::string stray_reason(const PendingConnection& data, const std::vector<PendingConnection>& commands) {
    // Connections from other addresses rank as time_point::min, so the maximum is the newest from
    // data's address; when there is none, max_element still returns the first element, which is
    // why the address is checked again below.
    const auto newest = std::max_element(commands.begin(), commands.end(), [&data](const auto& a, const auto& b) {
        return (a.address == data.address ? a.opened : std::chrono::steady_clock::time_point::min()) <
               (b.address == data.address ? b.opened : std::chrono::steady_clock::time_point::min());
    });
    if (newest == commands.end() || newest->address != data.address) {
        return fmt::format("no command connection from {} waits for it", address_text(data.address));
    }
    // Only reached when every same-address command was opened later than data plus the tolerance:
    // a command opened at 50 ms and data at 10 ms read as "opened 40 ms before".
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(newest->opened - data.opened);
    return fmt::format("it was opened {} ms before the command connection from {}", early.count(), newest->peer);
}

}  // namespace

// A zero timeout makes the poll a check and never a wait; it is retried on EINTR, and any other
// poll failure counts as gone. POLLRDHUP reports the peer's shutdown even when unread bytes are
// still queued.
bool peer_gone(int fd) {
    pollfd state{fd, POLLRDHUP, 0};
    while (::poll(&state, 1, 0) < 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void PendingConnections::add_command(PendingConnection connection) {
    logger().debug("Command connection from {} waits for its data connection", connection.peer);
    commands_.push_back(std::move(connection));
}

void PendingConnections::add_data(PendingConnection connection) {
    logger().debug("Data connection from {} waits to be paired", connection.peer);
    // Appending keeps data_ in arrival order, which take_pair depends on.
    data_.push_back(std::move(connection));
}

// The kind text is only for the log; erase_if keeps the survivors in order and each drop bumps
// gone_ through count_gone.
void PendingConnections::drop_gone() {
    for (auto* list : {&commands_, &data_}) {
        const std::string_view kind = list == &commands_ ? "command" : "data";
        std::erase_if(*list, [this, kind](const PendingConnection& c) {
            if (!peer_gone(c.fd.get())) {
                return false;
            }
            count_gone(kind, c.peer);
            return true;
        });
    }
}

std::optional<PendingConnections::Pair> PendingConnections::take_pair() {
    // Runs first so a command connection whose peer has gone cannot claim a data connection.
    drop_gone();
    while (!data_.empty()) {
        const PendingConnection& data = data_.front();
        auto owner = commands_.end();
        // With data opened at 100 ms, commands from its address at 90 and 115 ms both qualify (115
        // ≤ 120), and 115 wins as the newer; one at 125 ms is skipped. On equal times the later
        // one in the list wins.
        for (auto command = commands_.begin(); command != commands_.end(); ++command) {
            // The later of two opened alike is the newer.
            if (command->address == data.address && command->opened <= data.opened + age_tolerance &&
                (owner == commands_.end() || command->opened >= owner->opened)) {
                owner = command;
            }
        }
        if (owner != commands_.end()) {
            // Both halves are moved out before their entries are erased; the two vectors are
            // separate, so erasing owner does not disturb data_.
            Pair pair{std::move(*owner), std::move(data_.front())};
            commands_.erase(owner);
            data_.erase(data_.begin());
            return pair;
        }
        // stray_reason runs before the erase because it reads data; the loop then tries the next
        // data connection, so one call can discard several strays before it returns a pair or
        // none.
        logger().warn("Closing data connection from {}: {}", data.peer, stray_reason(data, commands_));
        data_.erase(data_.begin());
    }
    return std::nullopt;
}

void PendingConnections::expire(std::chrono::steady_clock::time_point now) {
    std::erase_if(commands_, [now](const PendingConnection& c) {
        // A deadline equal to now counts as expired.
        if (c.deadline > now) {
            return false;
        }
        logger().warn("Closing command connection from {}: {}", c.peer,
                      std::error_code(TwinLanError::DataConnectionTimeout).message());
        return true;
    });
    std::erase_if(data_, [now](const PendingConnection& c) {
        if (c.deadline > now) {
            return false;
        }
        logger().warn("Closing data connection from {}: no command connection took it in time", c.peer);
        return true;
    });
}

// None when both lists are empty; otherwise the earliest deadline across both lists.
std::optional<std::chrono::steady_clock::time_point> PendingConnections::next_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto* list : {&commands_, &data_}) {
        for (const auto& c : *list) {
            if (!next || c.deadline < *next) {
                next = c.deadline;
            }
        }
    }
    return next;
}

// Appends without clearing fds, commands first and then data, with revents zeroed.
void PendingConnections::watch(std::vector<pollfd>& fds) const {
    for (const auto* list : {&commands_, &data_}) {
        for (const auto& c : *list) {
            fds.push_back(pollfd{c.fd.get(), POLLRDHUP, 0});
        }
    }
}

void PendingConnections::count_gone(std::string_view kind, const std::string& peer) {
    logger().debug("Dropping {} connection from {}: its peer has gone", kind, peer);
    ++gone_;
}

// Reads the count and resets it to zero in one step.
std::size_t PendingConnections::take_gone_count() {
    return std::exchange(gone_, 0);
}

}  // namespace morvane_common
