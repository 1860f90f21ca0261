// The emulator with client processes: a client that dies mid-stream, and the
// vexlo-emu launcher running commands.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "usb_helpers.h"
#include "vexlo_emu/gtest_fixture.h"
#include "vexlo_usb_ids.h"

extern char** environ;

namespace {

using vexlo_emu::Model;

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs a program with this process's environment (and so its testbed) and
// collects its standard output.
ProcessResult run_process(std::vector<std::string> args) {
    std::string command;
    for (const auto& arg : args) {
        command += "'" + arg + "' ";
    }
    ProcessResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    const int status = ::pclose(pipe);
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

class ClientProcessTest : public vexlo_emu::EmulatorFixture {};

TEST_F(ClientProcessTest, ClientKilledMidStreamLeavesTheDeviceUsable) {
    start_device(vexlo_emu::device_config(Model::Pro), false);
    // sh reports the killed client as 128 + 9.
    const ProcessResult killed = run_process({"sh", "-c", std::string(STREAM_CLIENT) + " die 4; exit $?"});
    EXPECT_EQ(killed.status, 137);
    EXPECT_EQ(first_line(killed.output), emulator().root_dir());

    emu_test::Context context = emu_test::make_context();
    emu_test::Handle pro = emu_test::open_device(context.get(), VEXLO_PRO_USB_PID);
    ASSERT_TRUE(pro);
    // The dead client's claim goes once umockdev has seen its socket close.
    int claimed = LIBUSB_ERROR_BUSY;
    for (int i = 0; i < 100 && claimed == LIBUSB_ERROR_BUSY; ++i) {
        claimed = libusb_claim_interface(pro.get(), 0);
        if (claimed == LIBUSB_ERROR_BUSY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(claimed, 0);
    emu_test::pro_run(pro.get(), 0xFF, 3);
    const auto completions = emu_test::stream(context.get(), pro.get(), 16, 65536, 2 << 20);
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.front().data.at(0), 'V');
    std::uint64_t offset = 0;
    for (const auto& c : completions) {
        ASSERT_EQ(c.status, LIBUSB_TRANSFER_COMPLETED);
        for (const std::uint8_t byte : c.data) {
            if (offset >= 4) {
                ASSERT_EQ(byte, emu_test::counter_byte(8, offset - 4)) << offset;
            }
            ++offset;
        }
    }
}

TEST(LauncherTest, ReturnsTheCommandsStatusAndRemovesTheTestbed) {
    const ProcessResult ok = run_process({VEXLO_EMU, "--model", "pro", "--unpaced", "--", STREAM_CLIENT, "check", "40"});
    EXPECT_EQ(ok.status, 0) << ok.output;
    const ProcessResult exit_code = run_process({VEXLO_EMU, "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(exit_code.status, 7);
    const ProcessResult killed = run_process({VEXLO_EMU, "--model", "pro", "--", STREAM_CLIENT, "die", "3"});
    EXPECT_EQ(killed.status, 137);
    const std::string testbed = first_line(killed.output);
    ASSERT_FALSE(testbed.empty());
    EXPECT_FALSE(std::filesystem::exists(testbed)) << testbed;
}

TEST(LauncherTest, ListsBothModelsByDefaultForLsusb) {
    const ProcessResult listed = run_process({VEXLO_EMU, "--", "lsusb"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.output.find("2f7e:0131 Tandrel Vexlo Lite"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("2f7e:0132 Tandrel VexloPro"), std::string::npos) << listed.output;
}

TEST(LauncherTest, RefusesBadOptions) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--model", "max", "--", "true"}, {"--signal", "noise", "--", "true"},
          {"--fault", "melt:1", "--", "true"}, {"--serial", "a", "--serial", "b", "--model", "pro", "--", "true"},
          {"--control-jitter", "150", "--", "true"}, {"--cancel-latency", "-1", "--", "true"},
          {"--model", "pro"}, {"--link-rate", "0", "--", "true"}, {"--stop-end", "zero", "--", "true"},
          {"--lite-stop-after", "soon", "--", "true"}, {"--lite-stop-after", "2.5", "--", "true"},
          {"--fifo-overflow", "wrap", "--", "true"}}) {
        std::vector<std::string> command{VEXLO_EMU};
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_NE(run_process(command).status, 0) << args[1];
    }
}

TEST(LauncherTest, WritesTheTransferLogFile) {
    const std::string log = std::filesystem::temp_directory_path() / ("vexlo-emu-log-" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    const ProcessResult ok = run_process({VEXLO_EMU, "--model", "pro", "--unpaced", "--log", log, "--", STREAM_CLIENT, "check", "2"});
    EXPECT_EQ(ok.status, 0);
    FILE* file = std::fopen(log.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[256];
    bool saw_run = false;
    bool saw_bulk = false;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const std::string text = line;
        saw_run |= text.starts_with("dev0 ctrl out type=0x40 req=1 value=4 index=0 len=4 data=01000000 status=0");
        saw_bulk |= text.starts_with("dev0 bulk in ep=0x81 size=524288 status=0");
    }
    std::fclose(file);
    std::filesystem::remove(log);
    EXPECT_TRUE(saw_run);
    EXPECT_TRUE(saw_bulk);
}

}  // namespace
