#include "log_capture.h"
#include "loopback.h"
#include "twinlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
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

TEST(TwinLanServer, PairsConnectionsInAcceptOrder) {
    const auto bound = bind_free_ports();
    const auto data_port = static_cast<std::uint16_t>(bound.port + 1);
    // Two clients; the second one's data connection arrives first.
    auto data_b = connect_to(data_port);
    auto command_a = connect_to(bound.port);
    auto command_b = connect_to(bound.port);
    auto data_a = connect_to(data_port);

    auto first = bound.server.accept();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.value().data_stream().write_all(std::vector<std::uint8_t>{'1'}).ok());
    EXPECT_EQ(read_bytes(data_b, 1), std::vector<std::uint8_t>{'1'});
    ASSERT_TRUE(first.value().send_reply("to a").ok());
    EXPECT_EQ(read_line(command_a), "to a");

    auto second = bound.server.accept();
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value().data_stream().write_all(std::vector<std::uint8_t>{'2'}).ok());
    EXPECT_EQ(read_bytes(data_a, 1), std::vector<std::uint8_t>{'2'});
}

TEST(TwinLanServer, GivesUpOnAMissingDataConnectionAndStaysUsable) {
    const auto bound = bind_free_ports();
    auto lonely = connect_to(bound.port);
    const auto timed_out = bound.server.accept(200ms);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "timed out waiting for the data connection");
    EXPECT_TRUE(sees_end_of_stream(lonely));

    auto client = connect_client(bound);
    ASSERT_TRUE(client.connection.send_reply("ok").ok());
    EXPECT_EQ(read_line(client.command), "ok");
}

TEST(TwinLanServer, WaitsTenSecondsForTheDataConnectionByDefault) {
    EXPECT_EQ(TwinLanServer::default_data_timeout, 10s);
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
