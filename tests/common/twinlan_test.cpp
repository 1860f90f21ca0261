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
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using namespace std::chrono_literals;

// A listener on the port, or an invalid descriptor when it cannot bind.
FileDescriptor plain_listener(std::uint16_t port) {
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

std::string read_or_describe(TwinLanConnection& connection) {
    auto line = connection.read_command();
    if (!line) {
        return "error: " + line.error().message();
    }
    return line.value() ? "line: '" + *line.value() + "'" : std::string("end of stream");
}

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
    EXPECT_EQ(again.error(), std::error_code(EADDRINUSE, std::system_category()));
}

TEST(TwinLanServer, ClosesTheCommandListenerWhenTheDataPortIsInUse) {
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
    EXPECT_TRUE(plain_listener(port).valid());
}

TEST(TwinLanServer, LogsThePortsItWaitsOnAndThePeers) {
    const auto bound = bind_free_ports();
    LogCapture log("morvane_common::twinlan");
    auto client = connect_client(bound);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], (LogRecord{spdlog::level::info,
                                     "Waiting for command connection on port " + std::to_string(bound.port) + "..."}));
    EXPECT_TRUE(records[1].message.starts_with("Command connection from 127.0.0.1:")) << records[1].message;
    EXPECT_EQ(records[2], (LogRecord{spdlog::level::info,
                                     "Waiting for data connection on port " + std::to_string(bound.port + 1) + "..."}));
    EXPECT_TRUE(records[3].message.starts_with("Data connection from 127.0.0.1:")) << records[3].message;
}

// A data connection that cannot belong to the next client: it must be closed
// with a warning and the client's own data connection paired.
struct StrayCase {
    const char* name;
    // Opens the stray; `opened` holds the client's command connection, which
    // comes first or not as the case needs.
    FileDescriptor (*open)(std::uint16_t data_port, std::optional<FileDescriptor>& command, std::uint16_t port);
    const char* warning;
};

void PrintTo(const StrayCase& c, std::ostream* out) {
    *out << c.name;
}

class StrayDataConnection : public testing::TestWithParam<StrayCase> {};

TEST_P(StrayDataConnection, IsClosedWithAWarningAndTheClientIsPaired) {
    const auto bound = bind_free_ports({.data_wait = 2s});
    const auto data_port = static_cast<std::uint16_t>(bound.port + 1);
    std::optional<FileDescriptor> command;
    auto stray = GetParam().open(data_port, command, bound.port);
    if (!command) {
        command = connect_to(bound.port);
    }
    auto data = connect_to(data_port);

    LogCapture log("morvane_common::twinlan");
    auto accepted = bound.server.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    const std::string warning = GetParam().warning;
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&warning](const LogRecord& r) {
        return r.level == spdlog::level::warn && r.message.starts_with("Closing data connection from 127.0.0.") &&
               r.message.find(warning) != std::string::npos;
    })) << warning;
    EXPECT_TRUE(sees_end_of_stream(stray));
    ASSERT_TRUE(accepted.value().data_stream().write_all(std::vector<std::uint8_t>{'1'}).ok());
    EXPECT_EQ(read_bytes(data, 1), std::vector<std::uint8_t>{'1'});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayDataConnection,
    testing::Values(
        StrayCase{"OpenedBeforeTheClient",
                  [](std::uint16_t data_port, std::optional<FileDescriptor>&, std::uint16_t) {
                      auto stray = connect_to(data_port);
                      // Further apart than the kernel's clock tick.
                      std::this_thread::sleep_for(100ms);
                      return stray;
                  },
                  "before the command connection"},
        StrayCase{"AlreadyClosed",
                  [](std::uint16_t data_port, std::optional<FileDescriptor>& command, std::uint16_t port) {
                      command = connect_to(port);
                      auto stray = connect_to(data_port);
                      ::shutdown(stray.get(), SHUT_WR);
                      return stray;
                  },
                  "its peer has already closed it"},
        StrayCase{"FromAnotherAddress",
                  [](std::uint16_t data_port, std::optional<FileDescriptor>& command, std::uint16_t port) {
                      command = connect_to(port);
                      return connect_to(data_port, "127.0.0.2");
                  },
                  "does not come from the command connection's address 127.0.0.1"}),
    [](const testing::TestParamInfo<StrayCase>& info) { return std::string(info.param.name); });

TEST(TwinLanServer, GivesUpOnAMissingDataConnectionAndStaysUsable) {
    const auto bound = bind_free_ports({.data_wait = 200ms});
    auto lonely = connect_to(bound.port);
    const auto timed_out = bound.server.accept();
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "timed out waiting for the data connection");
    EXPECT_TRUE(sees_end_of_stream(lonely));

    auto client = connect_client(bound);
    ASSERT_TRUE(client.connection.send_reply("ok").ok());
    EXPECT_EQ(read_line(client.command), "ok");
}

// A client that leaves before opening its data connection, as a probe of the
// command port does, must not take the next client's data connection.
TEST(TwinLanServer, PairsTheNextClientWhenOneLeftBeforeItsDataConnection) {
    const auto bound = bind_free_ports({.data_wait = 2s});
    static_cast<void>(connect_to(bound.port));  // closed at once
    auto command = connect_to(bound.port);
    auto data = connect_to(static_cast<std::uint16_t>(bound.port + 1));

    LogCapture log("morvane_common::twinlan");
    auto accepted = bound.server.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.level == spdlog::level::warn && r.message.starts_with("Closing command connection from 127.0.0.1:") &&
               r.message.ends_with(": its peer has already closed it");
    }));
    ASSERT_TRUE(accepted.value().send_reply("ok").ok());
    EXPECT_EQ(read_line(command), "ok");
    ASSERT_TRUE(accepted.value().data_stream().write_all(std::vector<std::uint8_t>{'1'}).ok());
    EXPECT_EQ(read_bytes(data, 1), std::vector<std::uint8_t>{'1'});
}

TEST(TwinLanServer, ListensOnTheGivenAddressOnly) {
    std::optional<BoundServer> bound;
    for (int attempt = 0; attempt < 200 && !bound; ++attempt) {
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
    const auto bound = bind_free_ports();
    auto client = connect_client(bound);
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
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 25'000);
}

class TwinLanConnectionTest : public testing::Test {
protected:
    BoundServer bound = bind_free_ports();
    ConnectedClient client = connect_client(bound);
};

TEST_F(TwinLanConnectionTest, SplitsLinesAndTrimsOnlyTheirEnds) {
    send_text(client.command, "STOP\r\n  START \n\n*IDN?\nCHANS?\n\t RATE 5\t\r\n");
    for (const char* expected : {"line: 'STOP'", "line: '  START'", "line: ''", "line: '*IDN?'", "line: 'CHANS?'",
                                 "line: '\t RATE 5'"}) {
        EXPECT_EQ(read_or_describe(client.connection), expected);
    }
}

TEST_F(TwinLanConnectionTest, TrimsUnicodeWhiteSpaceAtTheEnd) {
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
    send_text(client.command, "TRIG:SOU \xFF\nSTOP\nA\xED\xA0\x80\n\xC0\xAF\nok \xE2\x82\xAC\n");
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'STOP'");
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");  // surrogate
    EXPECT_EQ(read_or_describe(client.connection), "error: stream did not contain valid UTF-8");  // overlong
    EXPECT_EQ(read_or_describe(client.connection), "line: 'ok \xE2\x82\xAC'");
}

TEST_F(TwinLanConnectionTest, ReadsLinesLongerThanItsBuffer) {
    const std::string long_line(3 * TwinLanConnection::reader_buffer_size + 17, 'x');
    send_text(client.command, long_line + "\nnext\n");
    EXPECT_EQ(read_or_describe(client.connection), "line: '" + long_line + "'");
    EXPECT_EQ(read_or_describe(client.connection), "line: 'next'");
}

TEST_F(TwinLanConnectionTest, RefusesALineLongerThanOneMebibyte) {
    const std::string longest(LineFramer::default_max_line_bytes, 'x');
    send_text(client.command, longest + "\n");
    EXPECT_EQ(read_or_describe(client.connection), "line: '" + longest + "'");
    send_text(client.command, longest + "y");
    EXPECT_EQ(read_or_describe(client.connection), "error: command line longer than 1 MiB");
}

TEST_F(TwinLanConnectionTest, RepliesWithTheTextAndOneLineFeed) {
    ASSERT_TRUE(client.connection.send_reply("1").ok());
    ASSERT_TRUE(client.connection.send_reply("").ok());
    EXPECT_EQ(read_bytes(client.command, 3), (std::vector<std::uint8_t>{'1', '\n', '\n'}));
}

TEST_F(TwinLanConnectionTest, ReportsAWriteToAClosedPeerAsAnError) {
    client.command = FileDescriptor();
    // The first write may still be accepted; the peer's reset makes a later one fail.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !client.connection.send_reply("1").ok();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(failed);
}

}  // namespace
