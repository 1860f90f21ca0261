/*
 * Runs handle_client against a ScriptedDevice over a real loopback pair of command and data
 * connections, and judges each session by the server's log and by the calls the device recorded.
 * SetUp binds free ports with the fixture's timings, connects a client, resets the device and
 * starts handle_client on its own thread. TearDown closes both client connections so that the
 * thread can return before it is joined. Tests that end the session themselves join it through
 * wait_for_end, which leaves TearDown nothing to join. ImpatientSessionTest shortens the write
 * time-out and lengthens the replies, so a client that stops reading fills the socket buffers.
 */
#include "log_capture.h"
#include "loopback.h"
#include "scripted_device.h"
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using namespace std::chrono_literals;

class SessionTest : public testing::Test {
protected:
    // Subclasses override this to change the timings. SetUp reads it before it binds, so the
    // override reaches the listener and every connection it hands out.
    virtual ConnectionTimings timings() const { return {}; }

    // The order matters: the client must be connected and the device reset before the session
    // thread starts reading either of them.
    void SetUp() override {
        bound.emplace(bind_free_ports(timings()));
        client.emplace(connect_client(*bound));
        device.reset_for_new_client();
        // The thread uses the fixture's client and device by reference. Both therefore have to
        // outlive it until TearDown or wait_for_end joins it.
        session = std::thread([this] { handle_client(client->connection, device); });
    }

    // When a test has already joined through wait_for_end, the thread is no longer joinable and
    // nothing is closed here.
    void TearDown() override {
        if (session.joinable()) {
            // Replacing the descriptors with empty ones closes the client's ends, so the server
            // sees end of stream. Without this the join could wait on a session that never ends.
            client->command = FileDescriptor();
            client->data = FileDescriptor();
            session.join();
        }
    }

    // Returns once handle_client has returned.
    void wait_for_end() { session.join(); }

    // Makes a client's send that stays blocked this long throw, for clients
    // that write until the server stops taking their bytes.
    static void give_up_sending_after(const FileDescriptor& fd, std::chrono::seconds limit) {
        // Only whole seconds are passed, with zero microseconds. A send that stays blocked this
        // long then fails instead of waiting forever.
        const timeval timeout{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    // Matches by prefix, for messages whose tail varies, such as an error description appended
    // after a colon.
    bool logged_starting_with(spdlog::level::level_enum level, std::string_view prefix) const {
        const auto records = server_log.records();
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord& r) { return r.level == level && r.message.starts_with(prefix); });
    }

    // How the server names the client by one of its connections.
    static std::string name_of(const FileDescriptor& fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    // Every line that says the client was dropped.
    std::size_t client_drops() const {
        // Only warn-level lines count. Tests expect exactly one, so a client is not reported once
        // for each of its connections.
        const auto records = server_log.records();
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
            return r.level == spdlog::level::warn && r.message.starts_with("Dropping client ");
        }));
    }

    ScriptedDevice device;
    std::optional<BoundServer> bound;
    std::optional<ConnectedClient> client;
    LogCapture server_log{"morvane_common::server"};
    std::thread session;
};

// SINGLE arms a one-shot capture, and ARMED? answering "1" shows it took effect before anything is
// asked of the data connection. The "K" sent on the data connection is answered with a header
// followed by the capture's bytes.
TEST_F(SessionTest, ServesCommandsAndWaveformsTogether) {
    Capture capture;
    capture.data = {1, 2, 3, 4};
    capture.unit_size = 2;
    device.push_acquisition({capture});
    send_text(client->command, "SINGLE\nARMED?\n");
    EXPECT_EQ(read_line(client->command), "1");
    send_text(client->data, "K");
    const auto header = read_header(client->data);
    ASSERT_TRUE(header.has_value());
    // Four data bytes at unit_size 2 make 4 / 2 = 2 samples.
    EXPECT_EQ(header->sample_count, 2u);
    EXPECT_EQ(read_bytes(client->data, 4), capture.data);
}

// Closing both connections ends the session on command end of stream, and the device must be told
// to shut down as its last recorded call.
TEST_F(SessionTest, EndsWhenTheClientClosesBothConnections) {
    client->command = FileDescriptor();
    client->data = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
    const auto calls = device.calls();
    EXPECT_EQ(calls.back(), "request_shutdown");
}

// A closed data connection is logged only at debug level, and the session keeps serving commands.
// The identity reply joins the info fields with commas, so the empty third field gives ",,".
TEST_F(SessionTest, KeepsServingCommandsAfterTheDataConnectionCloses) {
    client->data = FileDescriptor();
    send_text(client->command, "*IDN?\n");
    EXPECT_EQ(read_line(client->command), "Tandrel,VexloPro,,1.0");
    client->command = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(logged_starting_with(debug, "Data socket read error (client disconnected?): "));
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
}

// The reply to the valid line comes first. The \xFF line then ends the session even though its
// data connection is still open.
TEST_F(SessionTest, EndsOnInvalidUtf8WhileTheDataConnectionStaysOpen) {
    send_text(client->command, "*IDN?\n\xFF\n");
    EXPECT_EQ(read_line(client->command), "Tandrel,VexloPro,,1.0");
    wait_for_end();
    EXPECT_TRUE(server_log.contains(err, "SCPI handler error: stream did not contain valid UTF-8"));
}

// The end of stream seen on the data connection shows that the server closed its side of it as
// well.
TEST_F(SessionTest, EndsWhenOnlyTheCommandConnectionCloses) {
    client->command = FileDescriptor();
    wait_for_end();
    EXPECT_TRUE(server_log.contains(info, "Client disconnected (command socket EOF)"));
    // Nothing waits on the data connection any more.
    EXPECT_TRUE(sees_end_of_stream(client->data));
}

// A capture far larger than what the socket buffers hold.
Capture large_capture() {
    // 64 << 20 bytes is 64 MiB, which is far beyond the socket buffers, so the server's write of
    // it stays blocked.
    Capture capture;
    capture.data.assign(64u << 20, 0x5A);
    capture.unit_size = 2;
    return capture;
}

// The client reads only the header and then closes its command connection. The session must notice
// at once and not sit out the 10 s default write time-out.
TEST_F(SessionTest, EndsAtOnceWhenAClientStopsReadingMidWaveformAndLeaves) {
    device.push_acquisition({large_capture()});
    send_text(client->command, "START\nARMED?\n");
    ASSERT_EQ(read_line(client->command), "1");
    send_text(client->data, "K");
    ASSERT_TRUE(read_header(client->data).has_value());
    const auto left = std::chrono::steady_clock::now();
    client->command = FileDescriptor();
    wait_for_end();
    // Well within the write time-out: the session does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(5));
}

TEST_F(SessionTest, EndsWithAWarningOnALineLongerThanOneMebibyte) {
    // Reads the process's resident size in KiB. stol skips the blanks after the "VmRSS:" label and
    // stops at " kB". It gives 0 when the line is missing.
    const auto rss_kib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) {
                return std::stol(line.substr(6));
            }
        }
        return 0L;
    };
    // The baseline taken before sending, so that the growth can be measured against it.
    const long at_rest = rss_kib();
    // 100 MB without a line feed; the server stops reading after 1 MiB and
    // its closing resets the connection under the sender.
    const std::string chunk(1 << 20, 'x');
    // Without the send time-out, the loop would stay blocked forever once the server stops
    // reading.
    give_up_sending_after(client->command, 2s);
    // Whether sending fails with a time-out or with a reset depends on timing, so any
    // runtime_error just ends the loop.
    try {
        for (int i = 0; i < 100; ++i) {
            send_text(client->command, chunk);
        }
    } catch (const std::runtime_error&) {
    }
    wait_for_end();
    EXPECT_TRUE(server_log.contains(spdlog::level::warn, "Dropping client " + name_of(client->command) +
                                                             ": command line longer than 1 MiB (command connection)"));
    // 100 MB were sent, but the process may grow by less than 64 × 1024 KiB = 64 MiB. This shows
    // the server did not keep the unread bytes.
    EXPECT_LT(rss_kib() - at_rest, 64 * 1024);
}

// Sessions whose writes give up after a short while.
class ImpatientSessionTest : public SessionTest {
protected:
    // Long replies, so that a client that does not read them soon fills the
    // socket buffers.
    ImpatientSessionTest() { device.rates.assign(200, 100'000'000); }
    // Only the write time-out changes. The designated initializer leaves every other timing at its
    // default.
    ConnectionTimings timings() const override { return {.write_timeout = 500ms}; }
};

// The client keeps both connections open but never reads past the header. The data write then
// stalls past 500 ms, and the server drops the client once, naming the data connection and the
// sequence number, and closes the command connection too. No end-of-stream message appears,
// because the client never closed anything.
TEST_F(ImpatientSessionTest, EndsWhenAClientStopsReadingMidWaveform) {
    device.push_acquisition({large_capture()});
    send_text(client->command, "START\nARMED?\n");
    ASSERT_EQ(read_line(client->command), "1");
    send_text(client->data, "K");
    ASSERT_TRUE(read_header(client->data).has_value());
    wait_for_end();
    EXPECT_TRUE(server_log.contains(spdlog::level::warn, "Dropping client " + name_of(client->data) +
                                                             ": the client took no data within the write time-out "
                                                             "(data connection, seq=0)"));
    EXPECT_EQ(client_drops(), 1u);
    EXPECT_FALSE(server_log.contains(info, "Client disconnected (command socket EOF)"));
    EXPECT_TRUE(sees_end_of_stream(client->command));
}

// Each RATES? reply lists the 200 rates set in the fixture's constructor. The million iterations
// only bound the loop, which normally ends through the caught send failure.
TEST_F(ImpatientSessionTest, EndsWhenAClientNeverReadsItsReplies) {
    // The replies pile up in the socket buffers until a write makes no
    // progress; then the server stops reading and the client's sending stalls.
    give_up_sending_after(client->command, 2s);
    try {
        for (int i = 0; i < 1'000'000; ++i) {
            send_text(client->command, "RATES?\n");
        }
    } catch (const std::runtime_error&) {
    }
    // The drop must come from the command connection's write time-out, because no waveform was
    // ever requested.
    wait_for_end();
    EXPECT_TRUE(server_log.contains(spdlog::level::warn,
                                    "Dropping client " + name_of(client->command) +
                                        ": the client took no data within the write time-out (command connection)"));
    EXPECT_EQ(client_drops(), 1u);
}

// The second field sets hold_until_abort, so acquire() blocks until the session stops it.
// wait_for_acquires makes sure the session is inside acquire() before the client leaves. One
// request_shutdown and one acquire show that the session aborted the capture once and did not
// start another.
TEST_F(SessionTest, AbortsARunningAcquisitionWhenTheClientLeaves) {
    device.push_acquisition({Capture{}, true});
    send_text(client->command, "START\nARMED?\n");
    ASSERT_EQ(read_line(client->command), "1");
    send_text(client->data, "K");
    ASSERT_TRUE(device.wait_for_acquires(1));
    client->command = FileDescriptor();
    wait_for_end();
    const auto calls = device.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_shutdown"), 1);
    EXPECT_EQ(device.acquire_count(), 1u);
}

}  // namespace
