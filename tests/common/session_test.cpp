#include "log_capture.h"
#include "loopback.h"
#include "scripted_device.h"
#include "server.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        device.reset_for_new_client();
        session = std::thread([this] { handle_client(client.connection, device); });
    }

    void TearDown() override {
        if (session.joinable()) {
            client.command = FileDescriptor();
            client.data = FileDescriptor();
            session.join();
        }
    }

    // Returns once handle_client has returned.
    void wait_for_end() { session.join(); }

    bool logged_starting_with(spdlog::level::level_enum level, std::string_view prefix) const {
        const auto records = server_log.records();
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord& r) { return r.level == level && r.message.starts_with(prefix); });
    }

    ScriptedDevice device;
    BoundServer bound = bind_free_ports();
    ConnectedClient client = connect_client(bound);
    LogCapture server_log{"morvane_common::server"};
    std::thread session;
};

TEST_F(SessionTest, ServesCommandsAndWaveformsTogether) {
    Capture capture;
    capture.data = {1, 2, 3, 4};
    capture.unit_size = 2;
    device.push_acquisition({capture});
    send_text(client.command, "SINGLE\nARMED?\n");
    EXPECT_EQ(read_line(client.command), "1");
    send_text(client.data, "K");
    const auto header = read_header(client.data);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 2u);
    EXPECT_EQ(read_bytes(client.data, 4), capture.data);
}

TEST_F(SessionTest, EndsWhenTheClientClosesBothConnections) {
    client.command = FileDescriptor();
    client.data = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
    const auto calls = device.calls();
    EXPECT_EQ(calls.back(), "request_shutdown");
}

TEST_F(SessionTest, KeepsServingCommandsAfterTheDataConnectionCloses) {
    client.data = FileDescriptor();
    send_text(client.command, "*IDN?\n");
    EXPECT_EQ(read_line(client.command), "Tandrel,VexloPro,,1.0");
    client.command = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(logged_starting_with(debug, "Data socket read error (client disconnected?): "));
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
}

TEST_F(SessionTest, EndsOnInvalidUtf8WhileTheDataConnectionStaysOpen) {
    send_text(client.command, "*IDN?\n\xFF\n");
    EXPECT_EQ(read_line(client.command), "Tandrel,VexloPro,,1.0");
    wait_for_end();
    EXPECT_TRUE(server_log.contains(err, "SCPI handler error: stream did not contain valid UTF-8"));
}

TEST_F(SessionTest, EndsWhenOnlyTheCommandConnectionCloses) {
    client.command = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
    // The data connection stays open, without an answer, until its owner
    // closes it.
    pollfd data{client.data.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&data, 1, 0), 0);
}

TEST_F(SessionTest, AbortsARunningAcquisitionWhenTheClientLeaves) {
    device.push_acquisition({Capture{}, true});
    send_text(client.command, "START\nARMED?\n");
    ASSERT_EQ(read_line(client.command), "1");
    send_text(client.data, "K");
    ASSERT_TRUE(device.wait_for_acquires(1));
    client.command = FileDescriptor();
    wait_for_end();
    const auto calls = device.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_shutdown"), 1);
    EXPECT_EQ(device.acquire_count(), 1u);
}

}  // namespace
