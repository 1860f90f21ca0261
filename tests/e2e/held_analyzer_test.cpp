// morvane serving an analyzer that this test emulates, so that the test can
// hold the analyzer as another program would.

#include "child_process.h"
#include "twinlan_client.h"
#include "usb_helpers.h"
#include "vexlo_usb_ids.h"

#include "vexlo_emu/gtest_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using morvane_test::BackgroundProcess;
using morvane_test::TwinlanClient;
using vexlo_emu::Model;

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
    EXPECT_EQ(result.status, 1) << log;
    EXPECT_NE(log.find("Failed to open sigrok device: The analyzer is held by another program: its USB "
                       "interface stayed claimed for 2 s"),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, "The analyzer is held by another program; waiting"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Unable to claim USB interface"), 1u) << log;
}

}  // namespace
