/*
 * Runs the built morvane binary as a child process and checks its command-line behaviour from
 * outside: help and version text, exit statuses for usage and mode errors, the start-up banner,
 * log filtering through MORVANE_LOG and colouring through MORVANE_LOG_STYLE. Most tests use
 * run_morvane, which waits for the process to end and returns its status and both output streams.
 * The banner test instead keeps the server running until it says it is waiting, then stops it with
 * SIGTERM.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using morvane_test::EnvChanges;
using morvane_test::ProcessOutput;

// The search resumes after the end of each match, so occurrences never overlap: "aaa" holds "aa"
// once.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The binary path becomes the first argument. The caller's changes follow the defaults, and tests
// passing MORVANE_LOG or MORVANE_LOG_STYLE expect their own value to win.
ProcessOutput run_morvane(std::vector<std::string> args, const EnvChanges& env = {}) {
    args.insert(args.begin(), MORVANE_BINARY);
    // Plain log style keeps colour codes out of the compared text, and MORVANE_LOG gets no value
    // so the server's default filter applies.
    EnvChanges all = {{"MORVANE_LOG_STYLE", "never"}, {"MORVANE_LOG", std::nullopt}};
    all.insert(all.end(), env.begin(), env.end());
    return morvane_test::run_to_end(args, all);
}

TEST(CommandLine, HelpGoesToStandardOutput) {
    // Both spellings must succeed alike: status 0, nothing on standard error, and each fragment
    // somewhere in standard output.
    for (const char* flag : {"--help", "-h"}) {
        const auto result = run_morvane({flag});
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.err, "") << flag;
        for (const char* text : {
                 "Morvane server for Orlith",
                 "-d,--driver DRIVER",
                 "Sigrok driver name",
                 "-p,--port PORT",
                 "TCP port for twinlan transport",
                 "--pattern-mode PATTERN_MODE",
                 R"(Pattern mode: Normal, "USB connection test", Emulation)",
                 "--listen ADDRESS",
                 "(default: every address)",
                 "--adc-mode ADC_MODE",
                 R"(ADC mode: "digital" (default) treats each channel as a digital line; "analog" )"
                 R"(groups every 8 digital lines into one 8-bit ADC channel. Fixed at startup )"
                 "\u2014 client adapts on connect via CHANS? response. Mixed: one letter per byte of "
                 R"(a frame, "D" for its 8 digital lines, "A" for one 8-bit ADC channel, such as "DA"; )"
                 "LAYOUT? describes it",
                 "--serial SERIAL",
                 "--version",
             })
            EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    }
}

TEST(CommandLine, VersionNamesMorvaneAndLibsigrok) {
    const auto result = run_morvane({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The whole output must be exactly two lines: a three-part morvane version, then a libsigrok
    // version starting 0.5.2 with any suffix before the newline.
    const std::regex version(R"(morvane \d+\.\d+\.\d+\nlibsigrok 0\.5\.2\S*\n)");
    EXPECT_TRUE(std::regex_match(result.out, version)) << result.out;
}

TEST(CommandLine, UsageErrorsExitWithStatusTwo) {
    struct UsageCase {
        std::vector<std::string> args;
        const char* in_message;
    };
    // Each failure must name the offending token. The empty port value is the exception and names
    // PORT instead. Port 65535 is refused with a message about the data port, although 65534
    // starts in the banner test.
    const UsageCase cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--port"}, "--port"},
        {{"--driver"}, "--driver"},
        {{"--port", "65536"}, "65536"},
        {{"--port", "99999999999999999999"}, "99999999999999999999"},
        {{"--port", "abc"}, "abc"},
        {{"--port", "-1"}, "-1"},
        {{"--port", "0x10"}, "0x10"},
        {{"--port", "12.5"}, "12.5"},
        {{"--port", ""}, "PORT"},
        {{"--port", "65535"}, "data port"},
        {{"--listen"}, "--listen"},
        {{"--listen", "localhost"}, "localhost"},
        {{"--listen", "::1"}, "::1"},
        {{"--listen", "10.0.0.256"}, "10.0.0.256"},
        {{"positional"}, "positional"},
        {{"--serial"}, "--serial"},
        {{"--serial", ""}, "SERIAL must not be empty"},
    };
    for (const auto& c : cases) {
        const auto result = run_morvane(c.args);
        // Labels failures with the first one or two arguments.
        const std::string shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(result.status, 2) << shown << "\n" << result.err;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_NE(result.err.find(c.in_message), std::string::npos) << shown << "\n" << result.err;
        // No banner means parsing failed before start-up began.
        EXPECT_EQ(result.err.find("Morvane server starting"), std::string::npos) << shown;
    }
}

TEST(CommandLine, UnknownAdcModeExitsWithStatusOne) {
    // Status 1 rather than 2 sets a bad mode value apart from a usage error. Names are case- and
    // space-sensitive, and letter layouts accept only D and A with no separators.
    for (const char* mode : {"Digital", "ANALOG", " analog", "8-bit", "", "da", "DX", "D A"}) {
        const auto result = run_morvane({"--adc-mode", mode});
        EXPECT_EQ(result.status, 1) << mode;
        // Each mode is pasted into the pattern as it stands; none of the listed modes holds a
        // character that is special outside brackets. "[^ ]+" stands for the timestamp.
        const std::regex line(std::string(R"(\[[^ ]+ ERROR morvane\] Unknown --adc-mode ')") +
                              mode + R"('\. Use 'digital', 'analog' or one letter D or A per byte of a )"
                              R"(frame, such as 'DA'\.\n)");
        EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
    }
    // The message goes through the log filter; the status stays.
    const auto quiet = run_morvane({"--adc-mode", "Digital"}, {{"MORVANE_LOG", "off"}});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
}

// Without an analyzer attached the server waits for one after its banner,
// saying once what it waits for, and a SIGTERM then ends it with status 0
// and one line.
TEST(CommandLine, BannerNamesTheNormalisedSettingsAndTheServerWaitsForAnAnalyzer) {
    struct BannerCase {
        std::vector<std::string> args;
        const char* banner;
    };
    // The banner shows normalised values: "la" reads as digital, "8bit" as analog and "00080" as
    // port 80. The defaults are driver tandrel-vexlo-analyzer and port 10101. pattern_mode and
    // serial appear only when given, in that order after adc_mode.
    const BannerCase cases[] = {
        {{}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=digital"},
        {{"--adc-mode", "digital"}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=digital"},
        {{"--adc-mode", "la"}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=digital"},
        {{"--adc-mode", "analog"}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=analog"},
        {{"--adc-mode", "8bit"}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=analog"},
        {{"--adc-mode", "DA"}, "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=DA"},
        {{"-p", "2000", "-d", "tandrel-vexlo-analyzer"},
         "driver=tandrel-vexlo-analyzer, port=2000, adc_mode=digital"},
        {{"--port", "0"}, "driver=tandrel-vexlo-analyzer, port=0, adc_mode=digital"},
        {{"--port", "65534"}, "driver=tandrel-vexlo-analyzer, port=65534, adc_mode=digital"},
        {{"--port", "00080"}, "driver=tandrel-vexlo-analyzer, port=80, adc_mode=digital"},
        {{"--pattern-mode", "USB connection test", "--adc-mode", "8bit"},
         "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=analog, "
         "pattern_mode=USB connection test"},
        {{"--serial", "VXP00002", "--pattern-mode", "Normal"},
         "driver=tandrel-vexlo-analyzer, port=10101, adc_mode=digital, pattern_mode=Normal, "
         "serial=VXP00002"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), MORVANE_BINARY);
        morvane_test::BackgroundProcess server(argv, {{"MORVANE_LOG_STYLE", "never"},
                                                      {"MORVANE_LOG", std::nullopt}});
        const std::string waiting = "Waiting for an analyzer of driver 'tandrel-vexlo-analyzer'";
        // ASSERT ends the test on failure, so SIGTERM is sent only once the server has reached its
        // waiting state.
        ASSERT_TRUE(server.wait_for_output(waiting)) << server.output();
        ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
        EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0) << server.output();
        const std::string output = server.output();
        // The banner must begin a line, carry a UTC timestamp in whole seconds and show INFO
        // followed by two spaces.
        const std::regex banner(std::string(R"((^|\n)\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  )"
                                             R"(morvane\] Morvane server starting: )") +
                                c.banner + "\n");
        EXPECT_TRUE(std::regex_search(output, banner)) << c.banner << "\n" << output;
        EXPECT_EQ(count(output, waiting), 1u) << output;
        // The leading ": " requires the hint to end a longer line rather than stand alone.
        EXPECT_NE(output.find(": No devices found for driver 'tandrel-vexlo-analyzer': plug an "
                              "analyzer in\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(count(output, "Stopping on SIGTERM\n"), 1u) << output;
    }
}

TEST(CommandLine, UnopenableDeviceStopsStartUp) {
    struct OpenCase {
        std::vector<std::string> args;
        const char* message;
    };
    // Driver names match case-sensitively, and the error lists the available drivers.
    const OpenCase cases[] = {
        {{"--driver", "nope"},
         "Failed to open sigrok device: Driver 'nope' not found. Available: tandrel-vexlo-analyzer\n"},
        {{"--driver", "Tandrel-vexlo-analyzer"},
         "Failed to open sigrok device: Driver 'Tandrel-vexlo-analyzer' not found. Available: "
         "tandrel-vexlo-analyzer\n"},
    };
    for (const auto& c : cases) {
        // Written past the log filter: it shows even with logging off.
        const auto result = run_morvane(c.args, {{"MORVANE_LOG", "off"}});
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.message << "\n" << result.err;
        // The banner is absent only because logging is off; FilterVariableSelectsRecords shows
        // that an unknown driver still prints it when INFO passes.
        EXPECT_EQ(result.err.find("Morvane server starting"), std::string::npos);
    }
}

TEST(CommandLine, FilterVariableSelectsRecords) {
    struct FilterCase {
        const char* filter;
        bool banner_shown;
    };
    // A bare level sets the default and target=level overrides it for that target, in either
    // order. A rule for morvane_common leaves morvane at the default, so "error" hides the banner.
    const FilterCase cases[] = {
        {"info", true},
        {"warn", false},
        {"morvane=error", false},
        {"morvane=off,info", false},
        {"warn,morvane=info", true},
        {"error,morvane_common=trace", false},
    };
    for (const auto& c : cases) {
        // An unknown driver ends start-up right after the banner.
        const auto result = run_morvane({"--driver", "nope"}, {{"MORVANE_LOG", c.filter}});
        EXPECT_EQ(result.err.find("Morvane server starting") != std::string::npos, c.banner_shown)
            << c.filter << "\n" << result.err;
    }
}

TEST(CommandLine, ScanWithoutAnalyzersSaysWhatToDo) {
    // Unlike the no-device message in the banner test, which goes to the log, the scan result goes
    // to standard output and the status is 0.
    const auto result = run_morvane({"--scan"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "No devices found for driver 'tandrel-vexlo-analyzer': plug an analyzer in\n");
}

TEST(CommandLine, StyleAlwaysColoursTheLevel) {
    const auto result = run_morvane({"--driver", "nope"}, {{"MORVANE_LOG_STYLE", "always"}});
    // \x1b[32m turns the level green and \x1b[0m resets it before the padding space that follows.
    EXPECT_NE(result.err.find("Z \x1b[32mINFO \x1b[0m morvane] Morvane server starting"),
              std::string::npos)
        << result.err;
}

}  // namespace
