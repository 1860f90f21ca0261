// morvane serving an analyzer that this test emulates, so that the test can
// hold the analyzer as another program would and read what the server sent
// it.

#include "child_process.h"
#include "twinlan_client.h"
#include "usb_helpers.h"
#include "vexlo_usb_ids.h"

#include "vexlo_emu/gtest_fixture.h"
#include "vexlo_emu/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using morvane_test::BackgroundProcess;
using morvane_test::TwinlanClient;
using vexlo_emu::LogEntry;
using vexlo_emu::Model;
namespace wire = vexlo_emu::wire;

const morvane_test::EnvChanges server_env = {{"MORVANE_LOG", "info,morvane::sigrok_device=debug"},
                                             {"MORVANE_LOG_STYLE", "never"}};

std::vector<std::string> server_command(std::uint16_t port) {
    return {MORVANE_BINARY, "--port", std::to_string(port)};
}

std::string waiting_message(std::uint16_t port) {
    return "Waiting for client on port " + std::to_string(port) + "...";
}

std::size_t occurrences(const std::string& text, const std::string& wanted) {
    std::size_t count = 0;
    for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        ++count;
    }
    return count;
}

std::uint32_t word_of(const LogEntry& entry) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < entry.data.size() && i < 4; ++i) {
        word |= std::uint32_t{entry.data[i]} << (8 * i);
    }
    return word;
}

// The words written to the Pro's reference block, in order.
std::vector<std::uint32_t> reference_writes(const std::vector<LogEntry>& log) {
    std::vector<std::uint32_t> words;
    std::uint32_t selected = 0;
    for (const LogEntry& entry : log) {
        if (entry.kind != LogEntry::Kind::Control || entry.in || entry.request != wire::kProWriteRequest) {
            continue;
        }
        if (entry.value == wire::kRegAuxHdr) {
            selected = word_of(entry) & ((1u << wire::kAuxLengthShift) - 1);
        } else if (entry.value == wire::kRegAuxData && selected == wire::kAuxVref) {
            words.push_back(word_of(entry));
        }
    }
    return words;
}

// The emulated analyzer, and a libusb handle of the test's own to hold it with.
class HeldAnalyzer : public vexlo_emu::EmulatorFixture {
protected:
    void start_model(Model model) {
        vexlo_emu::EmulatorConfig config;
        config.devices.push_back(vexlo_emu::device_config(model, "HELD-1"));
        config.run_empties_fifo = true;
        start(config);
    }

    // Claims the Pro's interface, as another program serving it would.
    void hold() {
        context_ = emu_test::make_context();
        holder_ = emu_test::open_device(context_.get(), VEXLO_PRO_USB_PID);
        ASSERT_TRUE(holder_);
        ASSERT_EQ(libusb_claim_interface(holder_.get(), VEXLO_USB_INTERFACE), 0);
    }

    void let_go() {
        ASSERT_EQ(libusb_release_interface(holder_.get(), VEXLO_USB_INTERFACE), 0);
        holder_.reset();
    }

    emu_test::Context context_;
    emu_test::Handle holder_;
};

// One threshold for all lines: the last one set holds, whichever line it
// named, rounded to the Pro's steps and held within its range, from the
// next capture on. The reference code is the midpoint over 3.33 V, times
// 512; the Pro is sent it only when it changes.
TEST_F(HeldAnalyzer, TheThresholdSetReachesTheProsReference) {
    struct Step {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::uint32_t> references;
    };
    const Step steps[] = {
        {"default", {}, {261}},
        {"2.5 V", {":D0:THRESH 2.500000"}, {384}},
        {"the last, on another line", {":D0:THRESH 2.500000", ":D9:THRESH 9"}, {922}},
        {"rounded to the step", {":D3:THRESH 2.46"}, {384}},
        {"not a line", {":A0:THRESH 4", ":D16:THRESH 4"}, {}},
    };
    start_model(Model::Pro);
    const std::uint16_t port = morvane_test::free_port_pair();
    BackgroundProcess server(server_command(port), server_env);
    ASSERT_TRUE(server.wait_for_output(waiting_message(port))) << server.output();
    TwinlanClient client(port);
    client.send("RATE 5000000");
    client.send("DEPTH 1000");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        emulator().clear_transfer_log();
        for (const std::string& line : step.lines) {
            client.send(line);
        }
        client.send("SINGLE");
        EXPECT_EQ(client.fetch().header.sample_count, 1000u);
        EXPECT_EQ(reference_writes(emulator().transfer_log()), step.references) << server.output();
    }
}

TEST_F(HeldAnalyzer, TheLitesFixedThresholdIsSaidOnceAndNeverSet) {
    start_model(Model::Lite);
    const std::uint16_t port = morvane_test::free_port_pair();
    BackgroundProcess server(server_command(port), server_env);
    ASSERT_TRUE(server.wait_for_output(waiting_message(port))) << server.output();
    TwinlanClient client(port);
    client.send(":D0:THRESH 2.500000");
    client.send(":D1:THRESH 3");
    // A line logged after both, so that the log read holds all they led to.
    client.send("RATE 2000000");
    ASSERT_TRUE(server.wait_for_output("Sample rate set to 2000000 Hz")) << server.output();
    const std::string log = server.output();
    EXPECT_EQ(occurrences(log, "has a fixed threshold"), 1u) << log;
    EXPECT_EQ(log.find("voltage_threshold"), std::string::npos) << log;
    EXPECT_EQ(log.find("Threshold"), std::string::npos) << log;
}

// A restart: the server starts while the one before still holds the
// analyzer, which lets go a moment later.
TEST_F(HeldAnalyzer, AServerStartedWhileTheAnalyzerIsHeldServesOnceItIsLetGo) {
    start_model(Model::Pro);
    hold();
    const std::uint16_t port = morvane_test::free_port_pair();
    BackgroundProcess server(server_command(port), server_env);
    ASSERT_TRUE(server.wait_for_output("The analyzer is held by another program; waiting")) << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    let_go();
    ASSERT_TRUE(server.wait_for_output(waiting_message(port))) << server.output();
    TwinlanClient client(port);
    EXPECT_EQ(client.query("*IDN?"), "Tandrel,VexloPro,HELD-1,unknown");
    client.send("RATE 5000000");
    client.send("DEPTH 1000");
    client.send("SINGLE");
    EXPECT_EQ(client.fetch().header.sample_count, 1000u);
    const std::string log = server.output();
    EXPECT_EQ(occurrences(log, "The analyzer is held by another program; waiting"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Unable to claim USB interface"), 1u) << log;
}

TEST_F(HeldAnalyzer, AServerGivesUpOnAnAnalyzerThatStaysHeld) {
    start_model(Model::Pro);
    hold();
    const auto result = morvane_test::run_to_end(server_command(morvane_test::free_port_pair()), server_env);
    const std::string log = result.out + result.err;
    // A runtime failure, which a restart may mend.
    EXPECT_EQ(result.status, 69) << log;
    EXPECT_NE(log.find("Failed to open sigrok device: The analyzer is held by another program: its USB "
                       "interface stayed claimed for 2 s"),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, "The analyzer is held by another program; waiting"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Unable to claim USB interface"), 1u) << log;
}

}  // namespace
