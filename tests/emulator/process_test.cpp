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
#include "vexlo_emu/reap_mailbox.h"
#include "vexlo_emu/gtest_fixture.h"
#include "vexlo_emu/wire.h"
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
    // The dead client's run filled the FIFO; a reset empties it.
    ASSERT_EQ(emu_test::pro_write(pro.get(), vexlo_emu::wire::kRegCtrl, vexlo_emu::wire::kCtrlReset), 4);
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

// Who copies a launched command's bulk data into its buffers.
enum class Copier {
    Command,    // its reaping thread, from the stream files, as the kernel would
    NoPreload,  // the emulator: the command runs without the library vexlo-emu preloads
    NoStreams,  // the emulator: the stream files cannot be written
};

struct CopyCase {
    const char* name;
    Copier copier;
    int size;
    int in_flight;
    int completions;
    int runs = 1;  // each a stream of its own
};

struct Copies {
    long long client = 0;
    long long emulator = 0;
    long long reaped = 0;
};

Copies copies_in(const std::string& output) {
    Copies copies;
    const std::string line = output.substr(output.find('\n') + 1);
    EXPECT_EQ(std::sscanf(line.c_str(), "client %lld emulator %lld reaped %lld", &copies.client, &copies.emulator,
                          &copies.reaped),
              3)
        << output;
    return copies;
}

// The counter stream arrives whole and in order, header included, whoever
// copies it (transfers are whole packets, as a URB of any other size ends
// in an overflow). The command copies all but what it reaps before it has
// mapped a run's stream (the run's first transfer), also after more runs
// than it maps streams at once;
// without its preload or the stream files, the emulator copies everything.
TEST(LauncherTest, BulkDataIsCopiedByTheCommandThatReapsIt) {
    const CopyCase cases[] = {
        {"a packet at a time", Copier::Command, 1024, 4, 400},
        {"table wraps within transfers", Copier::Command, (1 << 20) + 1024, 8, 24},
        {"many in flight", Copier::Command, 1 << 19, 16, 40},
        {"large transfers", Copier::Command, 4 << 20, 3, 12},
        {"a stream of its own in each run", Copier::Command, 65536 + 1024, 8, 10, VEXLO_REAP_STREAMS + 4},
        {"without the preload", Copier::NoPreload, 65536 + 1024, 16, 60},
        {"without stream files", Copier::NoStreams, 65536 + 1024, 16, 60},
    };
    for (const CopyCase& c : cases) {
        std::vector<std::string> command{VEXLO_EMU, "--model", "pro", "--unpaced", "--"};
        if (c.copier == Copier::NoPreload) {
            command.insert(command.end(), {"sh", "-c",
                                           "LD_PRELOAD=$(printf %s \"$LD_PRELOAD\" | tr : \"\\n\" | "
                                           "grep -v vexlo-usbfs-preload | paste -sd: -) exec \"$0\" \"$@\""});
        }
        command.insert(command.end(), {STREAM_CLIENT, "check", std::to_string(c.completions), std::to_string(c.size),
                                       std::to_string(c.in_flight), std::to_string(c.runs)});
        if (c.copier == Copier::NoStreams) {
            command.emplace_back("no-stream-files");
        }
        const ProcessResult result = run_process(command);
        ASSERT_EQ(result.status, 0) << c.name << "\n" << result.output;
        const Copies copies = copies_in(result.output);
        EXPECT_GE(copies.reaped, static_cast<long long>(c.size) * c.completions * c.runs) << c.name;
        switch (c.copier) {
        case Copier::Command:
            EXPECT_EQ(copies.client + copies.emulator, copies.reaped) << c.name;
            EXPECT_LE(copies.emulator, static_cast<long long>(c.size) * c.runs) << c.name;
            break;
        case Copier::NoPreload:
            EXPECT_EQ(copies.client, -1) << c.name;
            break;
        case Copier::NoStreams:
            EXPECT_EQ(copies.client, 0) << c.name;
            EXPECT_EQ(copies.emulator, copies.reaped) << c.name;
            break;
        }
    }
}

TEST(LauncherTest, ABulkBufferTheCommandLacksFailsItsReapAsWithTheKernel) {
    const ProcessResult result = run_process({VEXLO_EMU, "--model", "pro", "--unpaced", "--", REAP_FAULT_CLIENT});
    EXPECT_EQ(result.status, 0);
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
          {"--fifo-overflow", "wrap", "--", "true"}, {"--attach-after", "soon", "--", "true"},
          {"--bogus", "--", "true"}}) {
        std::vector<std::string> command{VEXLO_EMU};
        command.insert(command.end(), args.begin(), args.end());
        // A usage error is 2, never the option library's own numbers.
        EXPECT_EQ(run_process(command).status, 2) << args[1];
    }
}

TEST(LauncherTest, VersionIsPrinted) {
    const ProcessResult version = run_process({VEXLO_EMU, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("vexlo-emu ", 0), 0u) << version.output;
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
