/*
 * Drives handle_scpi_commands against a ScriptedDevice over a real socket pair and checks what the
 * client reads back, what reached the device and what was logged. Each handler call consumes one
 * line. exchange sends the text, calls the handler once per newline, then writes its own <end>
 * marker through the server's connection so the reader knows where the replies stop. Queries
 * produce reply lines; commands and settings are silent and show only as recorded device calls,
 * change counts or records captured from the handler's logger.
 */
#include "log_capture.h"
#include "loopback.h"
#include "scpi_handler.h"
#include "scripted_device.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

class ScpiHandlerTest : public testing::Test {
protected:
    // Feeds the lines to the handler, one call per line, and returns what the
    // client receives.
    std::string exchange(const std::string& lines) {
        send_text(client.command, lines);
        for (const char c : lines) {
            if (c != '\n') {
                continue;
            }
            // Any result other than an ok Continue fails the test here, though the loop still goes
            // on with the remaining lines.
            const auto status = handle_scpi_commands(client.connection, device);
            EXPECT_TRUE(status.ok() && status.value() == HandlerStatus::Continue);
        }
        return read_available();
    }

    std::vector<std::string> device_calls() const { return device.calls(); }

    ScriptedDevice device;
    // Declared before client, so it is initialized first; connect_client needs the bound ports.
    BoundServer bound = bind_free_ports();
    ConnectedClient client = connect_client(bound);
    LogCapture log{"morvane_common::scpi_handler"};

private:
    // Everything the server has written to the command connection so far.
    std::string read_available() {
        // Mark the end with a reply of our own, written through the same connection.
        EXPECT_TRUE(client.connection.send_reply("<end>").ok());
        std::string received;
        // Stops at the marker or when read_line returns nothing.
        while (auto line = read_line(client.command)) {
            if (*line == "<end>") {
                break;
            }
            received += *line + "\n";
        }
        return received;
    }
};

TEST_F(ScpiHandlerTest, AnswersTheQueriesByteForByte) {
    EXPECT_EQ(exchange("*IDN?\n"), "Tandrel,VexloPro,,1.0\n");
    EXPECT_EQ(exchange("CHANS?\n"), "0,16\n");
    EXPECT_EQ(exchange("RATES?\n"), "1000000,10000000,100000000\n");
    EXPECT_EQ(exchange("DEPTHS?\n"), "1000,10000\n");
    EXPECT_EQ(exchange("ARMED?\n"), "0\n");
    // Queries are answered from the device's fields without any recorded call.
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(ScpiHandlerTest, AnswersChannelCountsInAnalogMode) {
    device.analog_channels = 2;
    device.digital_channels = 0;
    EXPECT_EQ(exchange("CHANS?\n"), "2,0\n");
}

TEST_F(ScpiHandlerTest, AnswersEmptyListsWithAnEmptyLine) {
    device.rates.clear();
    device.depths.clear();
    // Each empty list still gives its own line, so two queries give two newlines.
    EXPECT_EQ(exchange("RATES?\nDEPTHS?\n"), "\n\n");
}

TEST_F(ScpiHandlerTest, AnswersTwoQueriesOfOneWriteInOrder) {
    EXPECT_EQ(exchange("*IDN?\nCHANS?\n"), "Tandrel,VexloPro,,1.0\n0,16\n");
}

TEST_F(ScpiHandlerTest, RunCommandsAreSilentAndReachTheDevice) {
    // SINGLE arms, so the first ARMED? reads 1; STOP disarms, so the second reads 0. START and
    // FORCE produce no reply.
    EXPECT_EQ(exchange("SINGLE\nARMED?\nSTOP\nARMED?\nSTART\nFORCE\n"), "1\n0\n");
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"single", "stop", "start", "force"}));
}

TEST_F(ScpiHandlerTest, SettingsAreSilentAndReachTheDevice) {
    EXPECT_EQ(exchange("RATE 10000000\nDEPTH 1000\nTRIG:DELAY -1000000\nTRIG:SOU D3\nTRIG:LEV 0.5\n"
                       "TRIG:EDGE:DIR FALLING\n"),
              "");
    EXPECT_EQ(device_calls(),
              (std::vector<std::string>{"set_rate 10000000", "set_depth 1000", "set_trigger_delay -1000000",
                                        "set_trigger_source D3", "set_trigger_level 0.5",
                                        "set_trigger_edge_dir Falling"}));
    // The settings were not only recorded: the device stored them, and reading them back shows the
    // parsed values.
    EXPECT_EQ(device.current_rate(), 10'000'000u);
    const auto config = device.get_trigger_config();
    EXPECT_EQ(config.source, "D3");
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Falling);
}

TEST_F(ScpiHandlerTest, LogsRefusedRatesAndDepthsOnly) {
    // Every refused setting returns this message; the handler logs it at error level with a prefix
    // per setting and sends nothing back.
    device.refuse_settings("sr_config_set failed: -3");
    EXPECT_EQ(exchange("RATE 5\nDEPTH 7\n"), "");
    EXPECT_TRUE(log.contains(err, "Failed to set rate: sr_config_set failed: -3"));
    EXPECT_TRUE(log.contains(err, "Failed to set depth: sr_config_set failed: -3"));
}

TEST_F(ScpiHandlerTest, IgnoresUnknownLinesAfterEchoingThem) {
    // RATE 1e6 is not accepted as a rate and lowercase commands are not matched, so each line
    // leaves only its debug echo.
    EXPECT_EQ(exchange("RATE 1e6\nstart\n*idn?\n"), "");
    EXPECT_TRUE(device_calls().empty());
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {debug, "SCPI recv: RATE 1e6"},
                                 {debug, "SCPI recv: start"},
                                 {debug, "SCPI recv: *idn?"},
                             }));
}

TEST_F(ScpiHandlerTest, SkipsBlankLinesWithoutALogAndEchoesLeadingBlanks) {
    // The two blank lines give no record at all; the indented STOP is echoed with its spaces and
    // still dispatched.
    EXPECT_EQ(exchange("   \n\n  STOP\n"), "");
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {debug, "SCPI recv:   STOP"},
                             }));
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"stop"}));
}

// A source the frame does not have would leave every later capture waiting
// for an edge that cannot come.
TEST_F(ScpiHandlerTest, RefusesATriggerSourceTheFrameLacksAndKeepsTheOldOne) {
    // The default frame has two digital bytes, D0 to D15. D15 is taken, while X9, D16 (past the
    // last line), A0 (no analog byte) and "D 3" (inner space) fail in
    // ScriptedDevice::set_trigger_source with "no channel …", which the handler logs as a warning.
    EXPECT_EQ(exchange("TRIG:SOU D15\nTRIG:SOU X9\nTRIG:SOU D16\nTRIG:SOU A0\nTRIG:SOU D 3\n"), "");
    for (const char* name : {"X9", "D16", "A0", "D 3"}) {
        EXPECT_TRUE(log.contains(warn, std::string("Trigger source refused: no channel ") + name)) << name;
    }
    EXPECT_EQ(device.get_trigger_config().source, "D15");
}

// A source one client set must not hold every later client's captures.
TEST_F(ScpiHandlerTest, ClearsTheTriggerSource) {
    // An empty argument, NONE in any case with surrounding spaces, and OFF all clear the source;
    // each round sets D15 first so the clear is observable.
    for (const char* clear : {"TRIG:SOU\n", "TRIG:SOU NONE\n", "TRIG:SOU  none \n", "TRIG:SOU OFF\n"}) {
        SCOPED_TRACE(clear);
        EXPECT_EQ(exchange("TRIG:SOU D15\n"), "");
        ASSERT_EQ(device.get_trigger_config().source, "D15");
        EXPECT_EQ(exchange(clear), "");
        EXPECT_EQ(device.get_trigger_config().source, std::nullopt);
    }
}

TEST_F(ScpiHandlerTest, AnswersTheLayoutOfAFrame) {
    // Each entry is byte index, kind letter and the channels that byte carries; an analog byte
    // carries the single channel A0.
    EXPECT_EQ(exchange("LAYOUT?\n"), "0:D:D0-D7,1:D:D8-D15\n");
    device.layout = FrameLayout({ByteKind::Digital, ByteKind::Analog}, 16);
    EXPECT_EQ(exchange("LAYOUT?\n"), "0:D:D0-D7,1:A:A0\n");
}

TEST_F(ScpiHandlerTest, WarnsOfAnUnknownEdgeDirectionAndKeepsTheOldOne) {
    // ANY is accepted and sets the direction; lowercase rising is not, so the direction stays Any.
    EXPECT_EQ(exchange("TRIG:EDGE:DIR ANY\nTRIG:EDGE:DIR rising\n"), "");
    EXPECT_TRUE(log.contains(warn, "Unknown trigger edge direction: rising"));
    EXPECT_EQ(device.get_trigger_config().edge_dir, TriggerEdgeDir::Any);
}

TEST_F(ScpiHandlerTest, LogsChannelSettingsAndTheAdcModeAndChangesNothing) {
    // The two identical CHANS? replies show none of these lines changed the channel counts;
    // -0.000000 is logged as -0.
    EXPECT_EQ(exchange("CHANS?\n:D0:ON\n:D1:OFF\n:A0:COUP DC\n:A0:RANGE 1.5\n:A0:OFFS -0.000000\n"
                       ":A0:RANGE 2\nADC:MODE 1\nCHANS?\n"),
              "0,16\n0,16\n");
    EXPECT_TRUE(device_calls().empty());
    for (const char* message : {"Channel D0 enabled", "Channel D1 disabled", "Channel A0 coupling: DC",
                                "Channel A0 range: 1.5", "Channel A0 offset: -0", "Channel A0 range: 2",
                                "ADC mode set to 1"}) {
        EXPECT_TRUE(log.contains(debug, message)) << message;
    }
}

// The client sends a threshold per line; a name that is no digital line of
// the frame is warned of and changes nothing.
TEST_F(ScpiHandlerTest, ThresholdsReachTheDeviceAndRefusedLinesAreWarnedOf) {
    device.layout = FrameLayout({ByteKind::Digital, ByteKind::Analog}, 16);
    const auto before = device.changes();
    // In this layout only byte 0 is digital, so D0 and D7 resolve to digital lines while D8 (on
    // the analog byte), A0 and X are refused; every call is still recorded, but only the two
    // accepted ones count as changes.
    EXPECT_EQ(exchange(":D0:THRESH 2.500000\n:D7:THRESH 1\n:D8:THRESH 1\n:A0:THRESH 0.1\n:X:THRESH 1\n"), "");
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"set_threshold D0 2.5", "set_threshold D7 1",
                                                        "set_threshold D8 1", "set_threshold A0 0.1",
                                                        "set_threshold X 1"}));
    EXPECT_EQ(device.changes(), before + 2);
    for (const char* name : {"D8", "A0", "X"}) {
        EXPECT_TRUE(log.contains(warn, std::string("Threshold refused: no digital line ") + name)) << name;
    }
}

TEST_F(ScpiHandlerTest, ReportsEndOfStreamAsClosed) {
    ::shutdown(client.command.get(), SHUT_WR);
    const auto status = handle_scpi_commands(client.connection, device);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), HandlerStatus::Closed);
}

TEST_F(ScpiHandlerTest, ReportsInvalidUtf8AsAnError) {
    // 0xFF never appears in valid UTF-8.
    send_text(client.command, "\xFF\n");
    const auto status = handle_scpi_commands(client.connection, device);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "stream did not contain valid UTF-8");
}

TEST_F(ScpiHandlerTest, ReportsAFailedReplyAsAnErrorAfterCarryingOutTheQuery) {
    std::string queries;
    for (int i = 0; i < 50; ++i) {
        queries += "SINGLE\nARMED?\n";
    }
    // Closing the client right after sending leaves the queries buffered on the server side; the
    // handler keeps carrying them out until a reply to ARMED? fails once the closed peer resets
    // the connection.
    send_text(client.command, queries);
    client.command = FileDescriptor();
    std::optional<std::error_code> error;
    // Every call must return Continue until one fails; 100 calls cover the 100 queued lines.
    for (int i = 0; i < 100 && !error; ++i) {
        const auto status = handle_scpi_commands(client.connection, device);
        ASSERT_TRUE(!status.ok() || status.value() == HandlerStatus::Continue);
        if (!status.ok()) {
            error = status.error();
        }
    }
    EXPECT_TRUE(error.has_value());
}

}  // namespace
