/*
 * Tests TwinLanServer, which listens for a command connection on a port and a data connection on
 * the next one and pairs them into a TwinLanConnection, and the line reading and replies of that
 * connection. The server tests cover binding, refusing clients while one is served, the log lines,
 * the default timings and the keepalive options on each socket. The helpers occupy ports with
 * plain sockets, name a socket as the server logs it, and check that a pairing reaches the
 * client's own sockets both ways. ArrivalOrder replays orders of arrival that include connections
 * whose peer has gone. TwinLanConnectionTest checks line splitting, trimming, UTF-8 rejection, the
 * length limit and replies.
 */
#include "log_capture.h"
#include "loopback.h"
#include "twinlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using namespace std::chrono_literals;

// A listener on the port, or an invalid descriptor when it cannot bind.
FileDescriptor plain_listener(std::uint16_t port) {
    // SO_REUSEADDR lets a port that was just closed be bound again. A failed bind or listen
    // returns an empty descriptor, so the test can check it with valid().
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0) {
        return {};
    }
    return fd;
}

// read_command yields an error, a line, or nothing at end of stream. Each becomes one comparable
// string, so a whole sequence of reads can be checked by value.
std::string read_or_describe(TwinLanConnection& connection) {
    auto line = connection.read_command();
    if (!line) {
        return "error: " + line.error().message();
    }
    return line.value() ? "line: '" + *line.value() + "'" : std::string("end of stream");
}

// The log is captured before binding, so both listening lines are seen.
TEST(TwinLanServer, ListensOnThePortAndTheNextOneOnEveryInterface) {
    LogCapture log("morvane_common::twinlan");
    const auto bound = bind_free_ports();
    EXPECT_TRUE(log.contains(spdlog::level::info, "Command socket listening on port " + std::to_string(bound.port)));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Data socket listening on port " + std::to_string(bound.port + 1)));

    // 127.0.0.2 reaches only a listener bound to the any-address.
    for (const std::uint16_t port : {bound.port, static_cast<std::uint16_t>(bound.port + 1)}) {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << port;
    }
}

TEST(TwinLanServer, RefusesAPortInUse) {
    const auto bound = bind_free_ports();
    const auto again = TwinLanServer::bind(bound.port);
    ASSERT_FALSE(again.ok());
    // A second bind on a bound port must fail with the system's address-in-use error.
    EXPECT_EQ(again.error(), std::error_code(EADDRINUSE, std::system_category()));
}

TEST(TwinLanServer, ClosesTheCommandListenerWhenTheDataPortIsInUse) {
    // The inner scope binds a free pair and then releases it, leaving a port that is known to be
    // usable.
    std::uint16_t port = 0;
    {
        const auto free_pair = bind_free_ports();
        port = free_pair.port;
    }
    auto occupier = plain_listener(static_cast<std::uint16_t>(port + 1));
    ASSERT_TRUE(occupier.valid());
    const auto refused = TwinLanServer::bind(port);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::error_code(EADDRINUSE, std::system_category()));
    // Being able to listen on the command port again proves that the failed bind released the
    // listener it had already opened.
    EXPECT_TRUE(plain_listener(port).valid());
}

TEST(TwinLanServer, LogsThePortsItWaitsOnAndThePeers) {
    auto bound = bind_free_ports();
    // The log is captured only after binding, so exactly the four info lines of one accept are
    // expected, in order.
    LogCapture log("morvane_common::twinlan");
    auto client = connect_client(bound);
    std::vector<LogRecord> records;
    for (const auto& record : log.records()) {
        if (record.level == spdlog::level::info) {
            records.push_back(record);
        }
    }
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "Waiting for command connection on port " + std::to_string(bound.port) + "...");
    EXPECT_EQ(records[1].message, "Command connection from " + client.connection.peer());
    EXPECT_EQ(records[2].message, "Data connection from " + client.connection.data_stream().peer());
    EXPECT_EQ(records[3].message, "Refusing connections while a client is served");
}

// How the server names the peer of a client's connection.
std::string name_of(const FileDescriptor& fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The connect(2) error of a new connection to the port, 0 when it connects.
int connect_error(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is read right after the failed connect, before anything else can overwrite it.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// A connection to the port, retried while the port refuses it, as a client
// does while the server ends its last session.
FileDescriptor connect_retrying(std::uint16_t port) {
    // Up to 500 tries 10 ms apart, about 5 s in all. The last call lets connect_to's exception
    // reach the test.
    for (int attempt = 0; attempt < 500; ++attempt) {
        try {
            return connect_to(port);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return connect_to(port);
}

// The connections given to a client are the client's, both ways.
void expect_paired(TwinLanConnection& connection, const FileDescriptor& command, const FileDescriptor& data) {
    // The peers must match the client's own local addresses. A reply on the command connection and
    // a byte on the data connection must each arrive at the matching client socket. This rules out
    // swapped or cross-paired connections.
    EXPECT_EQ(connection.peer(), name_of(command));
    EXPECT_EQ(connection.data_stream().peer(), name_of(data));
    ASSERT_TRUE(connection.send_reply("ok").ok());
    EXPECT_EQ(read_line(command), "ok");
    ASSERT_TRUE(connection.data_stream().write_all(std::vector<std::uint8_t>{'1'}).ok());
    EXPECT_EQ(read_bytes(data, 1), std::vector<std::uint8_t>{'1'});
}

TEST(TwinLanServer, RefusesASecondClientWhileOneIsServedAndListensAgainAfter) {
    auto bound = bind_free_ports();
    const auto data_port = static_cast<std::uint16_t>(bound.port + 1);
    LogCapture log("morvane_common::twinlan");
    {
        auto first = connect_client(bound);
        // While a client is served, both ports refuse new connections outright, as the closed
        // listeners show.
        EXPECT_EQ(connect_error(bound.port), ECONNREFUSED);
        EXPECT_EQ(connect_error(data_port), ECONNREFUSED);
        expect_paired(first.connection, first.command, first.data);
    }
    // The first client's objects end with the scope above. The accept is started in parallel, and
    // the client retries until the server listens again.
    auto next = std::async(std::launch::async, [&bound] { return bound.server.accept(); });
    auto command = connect_retrying(bound.port);
    auto data = connect_retrying(data_port);
    auto accepted = next.get();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    expect_paired(accepted.value(), command, data);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Accepting connections again on ports " +
                                                      std::to_string(bound.port) + " and " +
                                                      std::to_string(data_port)));
}

// A second client taken along with the first is neither reset nor closed:
// its connections wait through the first client's session and pair after it.
TEST(TwinLanServer, ServesAClientThatCameWithTheFirstAfterIt) {
    auto bound = bind_free_ports();
    const auto data_port = static_cast<std::uint16_t>(bound.port + 1);
    auto first_command = connect_to(bound.port);
    auto second_command = connect_to(bound.port, "127.0.0.2");
    auto first_data = connect_to(data_port);
    auto second_data = connect_to(data_port, "127.0.0.2");
    {
        auto first = bound.server.accept();
        ASSERT_TRUE(first.ok()) << first.error().message();
        expect_paired(first.value(), first_command, first_data);
    }
    auto second = bound.server.accept();
    ASSERT_TRUE(second.ok()) << second.error().message();
    expect_paired(second.value(), second_command, second_data);
}

// Connections that arrive around a client's, in the order given; the
// client's own must be paired whatever comes before, between or after them.
enum class Arrival {
    // The client's command connection, then its data connection.
    ClientCommand,
    ClientData,
    // A command connection whose peer has closed it, after a line or not.
    GoneCommand,
    GoneCommandAfterALine,
    // A command connection that stays open and gets no data connection.
    HeldCommand,
    // A data connection whose peer closed it straight after connecting.
    GoneData,
    // A data connection, held open, opened before the client's command connection.
    EarlyData,
    // A data connection from another loopback address, held open.
    ForeignData,
    // Further apart than the kernel's clock tick.
    Pause,
};

struct ArrivalCase {
    const char* name;
    std::vector<Arrival> arrivals;
    // Part of the one warning expected, if any, after "Closing data connection from ".
    const char* warning;
    // Connections dropped for a peer that has gone.
    std::size_t gone;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) {
    *out << c.name;
}

class ArrivalOrder : public testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivalOrder, PairsTheClientAndDropsWhatHasGone) {
    // data_wait is raised to 5 s, so a slow machine cannot time out the client's own command
    // connection while the arrivals are replayed.
    auto bound = bind_free_ports({.data_wait = 5s});
    const auto data_port = static_cast<std::uint16_t>(bound.port + 1);
    FileDescriptor command;
    FileDescriptor data;
    std::vector<FileDescriptor> held;
    for (const Arrival arrival : GetParam().arrivals) {
        switch (arrival) {
        case Arrival::ClientCommand:
            command = connect_to(bound.port);
            break;
        case Arrival::ClientData:
            data = connect_to(data_port);
            break;
        case Arrival::GoneCommand:
            // The descriptor connect_to returns is discarded here, so the connection is closed
            // again before any accept runs.
            static_cast<void>(connect_to(bound.port));
            break;
        case Arrival::GoneCommandAfterALine:
            // The line is sent on the temporary descriptor, and the connection then closes at the
            // end of the statement with the line still unread.
            send_text(connect_to(bound.port), "*IDN?\n");
            break;
        case Arrival::HeldCommand:
            held.push_back(connect_to(bound.port));
            break;
        case Arrival::GoneData:
            static_cast<void>(connect_to(data_port));
            break;
        case Arrival::EarlyData:
            held.push_back(connect_to(data_port));
            break;
        case Arrival::ForeignData:
            held.push_back(connect_to(data_port, "127.0.0.2"));
            break;
        case Arrival::Pause:
            // 100 ms puts arrivals on different kernel clock ticks, so the server can see how far
            // apart they came.
            std::this_thread::sleep_for(100ms);
            break;
        }
    }

    // Capture starts only after all arrivals, so only what the accept logs is counted.
    LogCapture log("morvane_common::twinlan");
    auto accepted = bound.server.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    expect_paired(accepted.value(), command, data);

    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.level >= spdlog::level::warn) {
            warnings.push_back(record.message);
        }
    }
    // A case either names part of exactly one warning about a data connection, or expects no
    // warning at all.
    if (GetParam().warning) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Closing data connection from 127.0.0.")) << warnings[0];
        EXPECT_NE(warnings[0].find(GetParam().warning), std::string::npos) << warnings[0];
    } else {
        EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    const std::size_t gone = GetParam().gone;
    if (gone > 0) {
        // For example, gone = 8 gives "Dropped 8 connections whose peers had gone", and gone = 1
        // gives the singular form.
        EXPECT_TRUE(log.contains(spdlog::level::info, "Dropped " + std::to_string(gone) + " connection" +
                                                          (gone == 1 ? " whose peer" : "s whose peers") + " had gone"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrivalOrder,
    testing::Values(
        ArrivalCase{"GoneCommandFirst",
                    {Arrival::GoneCommand, Arrival::ClientCommand, Arrival::ClientData},
                    nullptr,
                    1},
        ArrivalCase{"GoneCommandAfterALineFirst",
                    {Arrival::GoneCommandAfterALine, Arrival::ClientCommand, Arrival::ClientData},
                    nullptr,
                    1},
        ArrivalCase{"GoneCommandAfterALineBetween",
                    {Arrival::ClientCommand, Arrival::Pause, Arrival::GoneCommandAfterALine, Arrival::ClientData},
                    nullptr,
                    1},
        ArrivalCase{"HeldCommandFirst",
                    {Arrival::HeldCommand, Arrival::Pause, Arrival::ClientCommand, Arrival::ClientData},
                    nullptr,
                    0},
        ArrivalCase{"GoneDataFirst", {Arrival::GoneData, Arrival::ClientCommand, Arrival::ClientData}, nullptr, 1},
        ArrivalCase{"GoneDataBetween", {Arrival::ClientCommand, Arrival::GoneData, Arrival::ClientData}, nullptr, 1},
        ArrivalCase{"EarlyData",
                    {Arrival::EarlyData, Arrival::Pause, Arrival::ClientCommand, Arrival::ClientData},
                    "ms before the command connection from 127.0.0.1:",
                    0},
        ArrivalCase{"ForeignData",
                    {Arrival::ClientCommand, Arrival::ForeignData, Arrival::ClientData},
                    "no command connection from 127.0.0.2 waits for it",
                    0},
        ArrivalCase{"ManyGoneOfEachKind",
                    {Arrival::GoneCommand, Arrival::GoneData, Arrival::GoneCommandAfterALine, Arrival::GoneData,
                     Arrival::GoneCommand, Arrival::ClientCommand, Arrival::GoneCommandAfterALine, Arrival::GoneData,
                     Arrival::ClientData, Arrival::GoneCommand},
                    nullptr,
                    8}),
    [](const testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

// A command connection without a data connection waits on its own clock and
// keeps no other client waiting.
TEST(TwinLanServer, ClosesACommandConnectionThatGetsNoDataConnectionInTime) {
    // The accept runs in the background. The lonely command connection is closed by the server
    // once 300 ms pass without a data connection.
    auto bound = bind_free_ports({.data_wait = 300ms});
    LogCapture log("morvane_common::twinlan");
    auto accepting = std::async(std::launch::async, [&bound] { return bound.server.accept(); });
    auto lonely = connect_to(bound.port);
    EXPECT_TRUE(sees_end_of_stream(lonely));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Closing command connection from " + name_of(lonely) +
                                                      ": timed out waiting for the data connection"));

    // The held command connection still lacks a data connection when the client's pair arrives.
    // The accept must pair the later command connection with the data connection instead of making
    // it wait behind the held one.
    auto held = connect_to(bound.port);
    std::this_thread::sleep_for(100ms);
    auto command = connect_to(bound.port);
    auto data = connect_to(static_cast<std::uint16_t>(bound.port + 1));
    auto accepted = accepting.get();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    expect_paired(accepted.value(), command, data);
}

TEST(TwinLanServer, ListensOnTheGivenAddressOnly) {
    std::optional<BoundServer> bound;
    for (int attempt = 0; attempt < 200 && !bound; ++attempt) {
        // The port is derived from the process id and the attempt number, which spreads tries over
        // 20000 to 59999 and keeps parallel test processes apart.
        const auto port = static_cast<std::uint16_t>(20'000 + (::getpid() * 7 + attempt * 131) % 40'000);
        if (auto server = TwinLanServer::bind(port, "127.0.0.1")) {
            bound.emplace(BoundServer{std::move(server).value(), port});
        }
    }
    ASSERT_TRUE(bound);
    FileDescriptor other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bound->port);
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    EXPECT_NE(::connect(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    auto client = connect_client(*bound);
    ASSERT_TRUE(client.connection.send_reply("ok").ok());
    EXPECT_EQ(read_line(client.command), "ok");

    // A host name is rejected as invalid_argument. Only a numeric address is accepted.
    EXPECT_EQ(TwinLanServer::bind(bound->port, "localhost").error(), std::make_error_code(std::errc::invalid_argument));
}

TEST(TwinLanServer, HoldsClientsToTheDefaultTimings) {
    const ConnectionTimings timings;
    EXPECT_EQ(timings.data_wait, 10s);
    EXPECT_EQ(timings.write_timeout, 10s);
    EXPECT_EQ(timings.keepalive_idle, 10s);
    EXPECT_EQ(timings.keepalive_interval, 5s);
    EXPECT_EQ(timings.keepalive_probes, 3);
}

TEST(TwinLanServer, SetsKeepaliveOnBothConnections) {
    auto bound = bind_free_ports();
    auto client = connect_client(bound);
    // The clone gives a raw descriptor for getsockopt. The option values are whole seconds, except
    // TCP_USER_TIMEOUT, which is in milliseconds.
    auto writer = client.connection.data_stream().try_clone();
    ASSERT_TRUE(writer.ok());
    const int fd = writer.value().native_handle();
    const auto option = [fd](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        ::getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    // 25 000 ms equals the keepalive idle time plus the interval times the probes: 10 + 5 × 3 = 25
    // s.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 25'000);
}

class TwinLanConnectionTest : public testing::Test {
protected:
    BoundServer bound = bind_free_ports();
    ConnectedClient client = connect_client(bound);
};

TEST_F(TwinLanConnectionTest, SplitsLinesAndTrimsOnlyTheirEnds) {
    // Only trailing white space and the carriage return are removed. Leading blanks and tabs stay,
    // and an empty line comes back as an empty string.
    send_text(client.command, "STOP\r\n  START \n\n*IDN?\nCHANS?\n\t RATE 5\t\r\n");
    for (const char* expected : {"line: 'STOP'", "line: '  START'", "line: ''", "line: '*IDN?'", "line: 'CHANS?'",
                                 "line: '\t RATE 5'"}) {
        EXPECT_EQ(read_or_describe(client.connection), expected);
    }
}

TEST_F(TwinLanConnectionTest, TrimsUnicodeWhiteSpaceAtTheEnd) {
    // An ideographic space and a no-break space at the end of the line count as white space too.
    send_text(client.command, "FORCE\xE3\x80\x80\xC2\xA0\n");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'FORCE'");
}

TEST_F(TwinLanConnectionTest, ReturnsALastLineWithoutLineFeedThenEndOfStream) {
    send_text(client.command, "SINGLE\nSTOP");
    ::shutdown(client.command.get(), SHUT_WR);
    EXPECT_EQ(read_or_describe(client.connection), "line: 'SINGLE'");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'STOP'");
    EXPECT_EQ(read_or_describe(client.connection), "end of stream");
}

TEST_F(TwinLanConnectionTest, RejectsInvalidUtf8AndConsumesTheLine) {
    // Each bad line gives one error and is consumed whole, so the next read returns the following
    // line.
    send_text(client.command, "TRIG:SOU \xFF\nSTOP\nA\xED\xA0\x80\n\xC0\xAF\nok \xE2\x82\xAC\n");
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'STOP'");
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");  // surrogate
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");  // overlong
    EXPECT_EQ(read_or_describe(client.connection), "line: 'ok \xE2\x82\xAC'");
}

TEST_F(TwinLanConnectionTest, ReadsLinesLongerThanItsBuffer) {
    // Three buffers and 17 bytes force the line to span several reads, including a partly filled
    // one.
    const std::string long_line(3 * TwinLanConnection::reader_buffer_size + 17, 'x');
    send_text(client.command, long_line + "\nnext\n");
    EXPECT_EQ(read_or_describe(client.connection), "line: '" + long_line + "'");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'next'");
}

TEST_F(TwinLanConnectionTest, RefusesALineLongerThanOneMebibyte) {
    const std::string longest(LineFramer::default_max_line_bytes, 'x');
    send_text(client.command, longest + "\n");
    EXPECT_EQ(read_or_describe(client.connection), "line: '" + longest + "'");
    // The limit is inclusive. One byte over it fails even with no line feed, so the reader does
    // not wait for one.
    send_text(client.command, longest + "y");
    EXPECT_EQ(read_or_describe(client.connection), "error: command line longer than 1 MiB");
}

TEST_F(TwinLanConnectionTest, RepliesWithTheTextAndOneLineFeed) {
    ASSERT_TRUE(client.connection.send_reply("1").ok());
    // An empty reply still sends its line feed, which is why three bytes arrive.
    ASSERT_TRUE(client.connection.send_reply("").ok());
    EXPECT_EQ(read_bytes(client.command, 3), (std::vector<std::uint8_t>{'1', '\n', '\n'}));
}

TEST_F(TwinLanConnectionTest, ReportsAWriteToAClosedPeerAsAnError) {
    client.command = FileDescriptor();
    // The first write may still be accepted; the peer's reset makes a later one fail.
    bool failed = false;
    // Up to 100 tries 10 ms apart, which gives the peer's reset time to arrive.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !client.connection.send_reply("1").ok();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(failed);
}

}  // namespace
