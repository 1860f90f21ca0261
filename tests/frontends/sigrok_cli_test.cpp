// Debian's sigrok-cli, as a user runs it, against our libsigrok and the
// emulated analyzers: scans, option listings, captures written in the
// formats that can be read back and checked sample by sample, triggers,
// continuous capture, refused settings and analyzers told apart by conn.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "vexlo_emu/signal.h"

namespace frontends_test {
namespace {

namespace fs = std::filesystem;
using morvane_test::ProcessOutput;
using vexlo_emu::SignalKind;
using vexlo_emu::SignalSpec;

// Rates are in Hz.
constexpr std::uint64_t MHz = 1000000;
// The driver name, as passed to -d and as printed at the start of each scan line.
const std::string kDriver = "tandrel-vexlo-analyzer";

// vexlo-emu EMU_ARGS -- sigrok-cli CLI_ARGS, with our libsigrok in place of Debian's.
std::vector<std::string> command(const std::vector<std::string>& emu_args, const std::vector<std::string>& cli_args) {
    // The emulator runs the command given after "--"; env sets LD_LIBRARY_PATH so that sigrok-cli
    // loads the libsigrok from LIBSIGROK_LIB_DIR.
    std::vector<std::string> argv{VEXLO_EMU_BINARY};
    argv.insert(argv.end(), emu_args.begin(), emu_args.end());
    argv.insert(argv.end(), {"--", "env", std::string("LD_LIBRARY_PATH=") + LIBSIGROK_LIB_DIR, SIGROK_CLI});
    argv.insert(argv.end(), cli_args.begin(), cli_args.end());
    return argv;
}

ProcessOutput sigrok_cli(const std::vector<std::string>& emu_args, const std::vector<std::string>& cli_args) {
    // Blocks until the emulator, and with it sigrok-cli, has ended.
    return morvane_test::run_to_end(command(emu_args, cli_args));
}

// sigrok-cli reading a file back, outside the emulator.
ProcessOutput sigrok_cli_reading(const std::vector<std::string>& cli_args) {
    std::vector<std::string> argv{"env", std::string("LD_LIBRARY_PATH=") + LIBSIGROK_LIB_DIR, SIGROK_CLI};
    argv.insert(argv.end(), cli_args.begin(), cli_args.end());
    return morvane_test::run_to_end(argv);
}

// Status and both streams, for failure messages.
std::string describe(const ProcessOutput& run) {
    return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    // The whole file as bytes; a missing file gives an empty vector, which then fails the size
    // check.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "-C D0,D1,...,Dn-1".
std::string first_channels(int n) {
    // first_channels(3) gives "D0,D1,D2".
    std::string list;
    for (int i = 0; i < n; ++i) {
        list += (i ? ",D" : "D") + std::to_string(i);
    }
    return list;
}

// Samples as libsigrok's binary output writes them: unitsize bytes each, little-endian.
::testing::AssertionResult matches_signal(const std::vector<std::uint8_t>& bytes, unsigned unitsize,
                                          const SignalSpec& signal, unsigned channels, std::uint64_t first,
                                          std::uint64_t samples) {
    // Sizes are compared first, so a short file fails with both counts instead of being read past
    // its end.
    if (bytes.size() != samples * unitsize) {
        return ::testing::AssertionFailure() << bytes.size() << " bytes, " << samples * unitsize << " expected";
    }
    for (std::uint64_t i = 0; i < samples; ++i) {
        std::uint32_t got = 0;
        // Little-endian: byte b is shifted left by 8 × b, so bytes 0x34, 0x12 with unitsize 2 give
        // 0x1234.
        for (unsigned b = 0; b < unitsize; ++b) {
            got |= static_cast<std::uint32_t>(bytes[i * unitsize + b]) << (8 * b);
        }
        // first is the stream index of the file's first sample; it is nonzero when a trigger moves
        // the capture later in the stream.
        const std::uint32_t want = vexlo_emu::signal_sample(signal, channels, first + i);
        if (got != want) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << got << ", device sent " << want << " (stream sample " << first + i
                   << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A VCD file as libsigrok writes it: each line "#time" and the changes at
// that time, the last line the time just past the last sample. Checks every
// sample, changes or not, against the signal.
::testing::AssertionResult vcd_matches_signal(const fs::path& path, std::uint64_t rate, const SignalSpec& signal,
                                              unsigned channels, std::uint64_t samples) {
    std::ifstream in(path);
    std::string line;
    std::map<char, unsigned> bit_of;  // VCD identifier to channel number
    double ticks_per_second = 0;
    while (std::getline(in, line) && line.find("$enddefinitions") == std::string::npos) {
        std::smatch m;
        // Maps each wire's one-character identifier to the channel number in its D name.
        if (std::regex_search(line, m, std::regex(R"(\$var wire 1 (\S) D(\d+) \$end)"))) {
            bit_of[m[1].str()[0]] = std::stoul(m[2]);
        } else if (std::regex_search(line, m, std::regex(R"(\$timescale (\d+) (s|ms|us|ns|ps|fs) \$end)"))) {
            const std::map<std::string, double> per_unit{{"s", 1},     {"ms", 1e3},  {"us", 1e6},
                                                         {"ns", 1e9},  {"ps", 1e12}, {"fs", 1e15}};
            // Ticks per second: "1 us" gives 1e6 / 1 = 1e6, and "10 ns" gives 1e9 / 10 = 1e8.
            ticks_per_second = per_unit.at(m[2]) / std::stod(m[1]);
        }
    }
    // The header must name exactly the channels checked and give a time scale.
    if (bit_of.size() != channels || ticks_per_second == 0) {
        return ::testing::AssertionFailure() << "header names " << bit_of.size() << " channels, timescale "
                                             << ticks_per_second;
    }
    // Only the named channels' bits are compared with the signal.
    std::uint32_t mask = 0;
    for (const auto& [id, bit] : bit_of) {
        mask |= 1u << bit;
    }

    std::uint32_t state = 0;
    std::uint64_t next = 0;  // the first sample not yet checked
    std::optional<std::uint64_t> end;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream words(line);
        std::string word;
        words >> word;
        // Once a time line without changes has marked the end, any further line fails, as does a
        // line that does not start with "#".
        if (end || word.size() < 2 || word[0] != '#') {
            return ::testing::AssertionFailure() << "unexpected line: " << line;
        }
        // Time in ticks to sample index: at a 1 ns scale (1e9 ticks per second) and 5 MHz, "#200"
        // gives 200 × 5e6 / 1e9 = sample 1.
        const std::uint64_t at =
            std::llround(std::stod(word.substr(1)) * static_cast<double>(rate) / ticks_per_second);
        // Every sample before this time must equal the state held since the last change, so
        // unchanged samples are checked too.
        for (; next < at; ++next) {
            if (state != (vexlo_emu::signal_sample(signal, channels, next) & mask)) {
                return ::testing::AssertionFailure() << "sample " << next << " is " << state;
            }
        }
        bool changed = false;
        while (words >> word) {
            // Only single-bit changes are accepted: "0" or "1" followed by a declared identifier.
            if (word.size() != 2 || (word[0] != '0' && word[0] != '1') || !bit_of.contains(word[1])) {
                return ::testing::AssertionFailure() << "unexpected change " << word << " in: " << line;
            }
            const std::uint32_t bit = 1u << bit_of[word[1]];
            state = word[0] == '1' ? state | bit : state & ~bit;
            changed = true;
        }
        // A time with no changes ends the file; its time is the sample count.
        if (!changed) {
            end = at;
        }
    }
    // A file with no end line leaves end empty, which never equals samples.
    if (end != samples || next != samples) {
        return ::testing::AssertionFailure() << "ends at sample " << (end ? *end : 0) << ", " << samples
                                             << " expected";
    }
    return ::testing::AssertionSuccess();
}

class SigrokCli : public ::testing::Test {
protected:
    // The directory name carries the pid and the test name with every non-alphanumeric character
    // turned into '-', so parameterized names such as "Cases/Show" make valid, distinct paths;
    // leftovers from an earlier run are removed first.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        }
        dir_ = fs::temp_directory_path() / ("vexlo-sigrok-cli-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

// Both models the emulator offers by default must appear, each with a conn of two dot-separated
// numbers, and nothing may go to stderr.
TEST_F(SigrokCli, ScanListsBothModelsWithTheirConnections) {
    const ProcessOutput run = sigrok_cli({}, {"--scan"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    const std::regex lite(kDriver + R"(:conn=\d+\.\d+ - Tandrel Vexlo Lite \[S/N: VXL00001\] with 8 channels: )" +
                          "D0 D1 D2 D3 D4 D5 D6 D7\n");
    const std::regex pro(kDriver + R"(:conn=\d+\.\d+ - Tandrel VexloPro \[S/N: VXP00002\] with 16 channels: )" +
                         "D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 D10 D11 D12 D13 D14 D15\n");
    EXPECT_TRUE(std::regex_search(run.out, lite)) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, pro)) << run.out;
}

// --show for one model, with some channels chosen: the options, and rates
// up to what the channels chosen allow.
struct ShowCase {
    const char* name;
    const char* model;
    int channels;  // 0: all, as after a scan
    // Substrings that must appear in the --show output; not_shown lists those that must not.
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

// Lets gtest print the case by its name.
void PrintTo(const ShowCase& c, std::ostream* os) {
    *os << c.name;
}

class Show : public SigrokCli, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(Show, ListsTheOptionsAndTheRatesTheChannelsAllow) {
    const ShowCase& c = GetParam();
    std::vector<std::string> args{"-d", kDriver, "--show"};
    // With no -C every channel stays enabled, as after a scan.
    if (c.channels) {
        args.insert(args.end(), {"-C", first_channels(c.channels)});
    }
    const ProcessOutput run = sigrok_cli({"--model", c.model}, args);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    for (const auto& text : c.shown) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " is missing in\n" << run.out;
    }
    for (const auto& text : c.not_shown) {
        EXPECT_EQ(run.out.find(text), std::string::npos) << text << " is shown in\n" << run.out;
    }
}

// The Pro model lists rates up to 200 MHz with all channels, 400 MHz with 8 and 800 MHz with 4;
// the Lite model lists up to 40 MHz with all, 80 MHz with 4 and 160 MHz with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Show,
    ::testing::Values(
        ShowCase{"Pro",
                 "pro",
                 0,
                 {"[S/N: VXP00001]", "Supported triggers: 0 1 r f e \n", "Maximum number of samples: 1152921504606846975\n",
                  "pattern: Normal (current), USB connection test, Emulation\n", "captureratio: 10 (current)\n",
                  "      5 MHz\n", "      200 MHz (current)\n"},
                 {"400 MHz", "800 MHz"}},
        ShowCase{"ProEightChannels", "pro", 8, {"      400 MHz\n"}, {"800 MHz"}},
        ShowCase{"ProFourChannels", "pro", 4, {"      400 MHz\n", "      800 MHz\n"}, {}},
        ShowCase{"Lite",
                 "lite",
                 0,
                 {"[S/N: VXL00001]", "Maximum number of samples: 2305843009213693951\n", "pattern: Normal (current)\n",
                  "      1 MHz\n", "      40 MHz (current)\n"},
                 {"80 MHz", "Emulation"}},
        ShowCase{"LiteFourChannels", "lite", 4, {"      80 MHz\n"}, {"160 MHz"}},
        ShowCase{"LiteTwoChannels", "lite", 2, {"      80 MHz\n", "      160 MHz\n"}, {}}),
    [](const auto& info) { return info.param.name; });

// A capture of the counter (sample i holds i modulo 2^channels), written in
// one of the formats that can be read back and checked.
struct CaptureCase {
    const char* name;
    const char* model;
    int channels;  // enabled with -C as D0 upwards; the model's all when 0
    // Channels in each sample of the capture, which sets unitsize: 16 give 2 bytes, 4 give 1.
    unsigned sampled;
    std::uint64_t rate;
    std::uint64_t samples;
    const char* format;
    std::vector<std::string> emulator = {};  // more vexlo-emu options
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class CounterCapture : public SigrokCli, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CounterCapture, WritesEverySampleAsSent) {
    const CaptureCase& c = GetParam();
    const std::string format = c.format;
    // srzip output gets the extension ".sr".
    const fs::path out = file("capture." + std::string(format == "srzip" ? "sr" : format));
    std::vector<std::string> args{"-d",        kDriver, "--config", "samplerate=" + std::to_string(c.rate),
                                  "--samples", std::to_string(c.samples), "-O", format, "-o", out.string()};
    if (c.channels) {
        args.insert(args.end(), {"-C", first_channels(c.channels)});
    }
    std::vector<std::string> emulator{"--model", c.model};
    emulator.insert(emulator.end(), c.emulator.begin(), c.emulator.end());
    const ProcessOutput run = sigrok_cli(emulator, args);
    ASSERT_EQ(run.status, 0) << describe(run);
    // Nothing at sigrok-cli's default log level: no warning, no error.
    EXPECT_EQ(run.err, "");

    const unsigned unitsize = (c.sampled + 7) / 8;
    if (format == "binary") {
        // Binary output is compared directly with the counter stream from sample 0.
        EXPECT_TRUE(matches_signal(read_file(out), unitsize, SignalSpec{}, c.sampled, 0, c.samples));
        return;
    }
    if (format == "vcd") {
        // Only enabled channels appear in VCD output, so those are the ones checked.
        EXPECT_TRUE(vcd_matches_signal(out, c.rate, SignalSpec{}, c.channels ? c.channels : c.sampled, c.samples));
        // libsigrok reads VCD back at the rate of its time scale, without a byte left over.
        const ProcessOutput shown = sigrok_cli_reading({"-i", out.string(), "-I", "vcd", "--show"});
        EXPECT_EQ(shown.status, 0) << describe(shown);
        EXPECT_EQ(shown.err, "");
        std::smatch rate;
        ASSERT_TRUE(std::regex_search(shown.out, rate, std::regex(R"(Samplerate: (\d+)\n)"))) << shown.out;
        // Reading back resamples at the time scale's rate: were that 10 MHz, 20000 samples taken
        // at 5 MHz would read back as 40000.
        const std::uint64_t read_back = c.samples * std::stoull(rate[1]) / c.rate;
        EXPECT_NE(shown.out.find("Logic sample count: " + std::to_string(read_back) + "\n"), std::string::npos)
            << shown.out;
        return;
    }
    // A session file is read back by sigrok-cli itself.
    const fs::path back = file("back.bin");
    // sigrok-cli, run outside the emulator, converts the session file to binary, which is then
    // checked like a direct binary capture.
    const ProcessOutput read = sigrok_cli_reading({"-i", out.string(), "-O", "binary", "-o", back.string()});
    ASSERT_EQ(read.status, 0) << describe(read);
    EXPECT_EQ(read.err, "");
    EXPECT_TRUE(matches_signal(read_file(back), unitsize, SignalSpec{}, c.sampled, 0, c.samples));
}

// Each case's rate is at most what its channel count allows, as --show lists it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterCapture,
    ::testing::Values(CaptureCase{"ProBinary", "pro", 0, 16, 5 * MHz, 300000, "binary"},
                      CaptureCase{"ProVcd", "pro", 0, 16, 5 * MHz, 20000, "vcd"},
                      CaptureCase{"ProSrzip", "pro", 0, 16, 5 * MHz, 300000, "srzip"},
                      CaptureCase{"LiteBinary", "lite", 0, 8, 10 * MHz, 300000, "binary"},
                      CaptureCase{"LiteVcd", "lite", 0, 8, 10 * MHz, 20000, "vcd"},
                      CaptureCase{"LiteSrzip", "lite", 0, 8, 10 * MHz, 300000, "srzip"},
                      // Disabling channels reaches the faster rates.
                      CaptureCase{"Pro8At400Binary", "pro", 8, 8, 400 * MHz, 2000000, "binary"},
                      CaptureCase{"Pro8At400Vcd", "pro", 8, 8, 400 * MHz, 20000, "vcd"},
                      CaptureCase{"Pro4At800Binary", "pro", 4, 4, 800 * MHz, 4000000, "binary"},
                      CaptureCase{"Pro4At800Srzip", "pro", 4, 4, 800 * MHz, 300000, "srzip"},
                      CaptureCase{"Lite4At80Binary", "lite", 4, 4, 80 * MHz, 2000000, "binary"},
                      CaptureCase{"Lite2At160Binary", "lite", 2, 2, 160 * MHz, 4000000, "binary"},
                      CaptureCase{"Lite2At160Vcd", "lite", 2, 2, 160 * MHz, 20000, "vcd"},
                      // A link slower than the samples: transfers time out part-filled, and
                      // VCD output shows any packet that does not end on a whole sample.
                      CaptureCase{"ProSlowLinkVcd", "pro", 0, 16, 5 * MHz, 1000000, "vcd", {"--link-rate", "5"}}),
    [](const auto& info) { return info.param.name; });

// Each trigger kind, with the trigger where the capture ratio puts it.
struct TriggerCase {
    const char* name;
    const char* model;
    std::string signal;  // as --signal takes it
    int channels;        // enabled with -C as D0 upwards; the model's all when 0
    unsigned sampled;
    std::uint64_t rate;
    std::string trigger;  // as -t takes it
    // Percent of the samples kept before the trigger; none leaves the device's setting, which the
    // test takes to be 10.
    std::optional<unsigned> ratio;
    std::uint64_t samples;
};

void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << c.name;
}

// The first sample at which the trigger matches.
std::uint64_t first_match(const TriggerCase& c, const SignalSpec& signal) {
    const std::smatch m = [&] {
        std::smatch found;
        // A trigger such as "D12=r" gives channel 12 and kind 'r'.
        std::regex_match(c.trigger, found, std::regex(R"(D(\d+)=([01rfe]))"));
        return found;
    }();
    const unsigned line = std::stoul(m[1]);
    const char kind = m[2].str()[0];
    auto level = [&](std::uint64_t i) { return (vexlo_emu::signal_sample(signal, c.sampled, i) >> line) & 1; };
    // Sample 0 has no predecessor and is compared with itself, so an edge never matches there,
    // while a level can.
    for (std::uint64_t i = 0;; ++i) {
        const bool now = level(i);
        const bool before = i > 0 ? level(i - 1) : now;
        if ((kind == '0' && !now) || (kind == '1' && now) || (kind == 'r' && now && !before) ||
            (kind == 'f' && !now && before) || (kind == 'e' && now != before)) {
            return i;
        }
    }
}

class Trigger : public SigrokCli, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(Trigger, PutsTheCaptureRatioBeforeTheMatch) {
    const TriggerCase& c = GetParam();
    const auto signal = SignalSpec::parse(c.signal);
    ASSERT_TRUE(signal.ok());
    // Example: 10000 samples at 50 percent keep 5000 samples before the match.
    const std::uint64_t pre = c.samples * c.ratio.value_or(10) / 100;
    const std::uint64_t match = first_match(c, signal.value());
    // The capture starts at stream sample match - pre, which must not fall below 0.
    ASSERT_GE(match, pre) << "the signal must leave room for the samples before the trigger";

    const fs::path out = file("capture.bin");
    std::vector<std::string> args{"-d", kDriver, "--config", "samplerate=" + std::to_string(c.rate),
                                  "-t", c.trigger, "--samples", std::to_string(c.samples),
                                  "-O", "binary", "-o", out.string()};
    if (c.ratio) {
        args.insert(args.end(), {"--config", "captureratio=" + std::to_string(*c.ratio)});
    }
    if (c.channels) {
        args.insert(args.end(), {"-C", first_channels(c.channels)});
    }
    const ProcessOutput run = sigrok_cli({"--model", c.model, "--signal", c.signal}, args);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(matches_signal(read_file(out), (c.sampled + 7) / 8, signal.value(), c.sampled, match - pre, c.samples));
}

// On the counter, D12 first rises at 4096 and first falls at 8192; Rising keeps 10000 × 10 / 100 =
// 1000 samples before the rise and so starts at 3096, while FallingHalfBefore starts at 8192 -
// 5000 = 3192.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trigger,
    ::testing::Values(TriggerCase{"Rising", "pro", "counter", 0, 16, 5 * MHz, "D12=r", std::nullopt, 10000},
                      TriggerCase{"FallingHalfBefore", "pro", "counter", 0, 16, 5 * MHz, "D12=f", 50, 10000},
                      TriggerCase{"EitherEdge", "pro", "counter", 8, 8, 50 * MHz, "D7=e", 30, 400},
                      TriggerCase{"High", "pro", "counter", 0, 16, 5 * MHz, "D13=1", 20, 20000},
                      TriggerCase{"Low", "lite", "demo", 0, 8, 10 * MHz, "D7=0", 20, 5000},
                      TriggerCase{"NothingBefore", "pro", "counter", 0, 16, 5 * MHz, "D12=r", 0, 10000},
                      TriggerCase{"LiteTwoChannels", "lite", "square:1:1000", 2, 2, 20 * MHz, "D1=r", 25, 1000}),
    [](const auto& info) { return info.param.name; });

// Continuous capture, ended by a key (as sigrok-cli asks) or by SIGINT.
struct ContinuousCase {
    const char* name;
    const char* model;
    unsigned sampled;
    std::uint64_t rate;
    // True stops the capture with SIGINT, false with a key on stdin.
    bool by_signal;
};

void PrintTo(const ContinuousCase& c, std::ostream* os) {
    *os << c.name;
}

class Continuous : public SigrokCli, public ::testing::WithParamInterface<ContinuousCase> {};

TEST_P(Continuous, StreamsUntilStopped) {
    const ContinuousCase& c = GetParam();
    const fs::path out = file("capture.bin");
    // Runs in the background, so the test can watch the file grow and then stop the capture.
    morvane_test::BackgroundProcess cli(command(
        {"--model", c.model},
        {"-d", kDriver, "--config", "samplerate=" + std::to_string(c.rate), "--continuous", "-O", "binary", "-o",
         out.string()}));
    // A second's worth of samples, then the stop.
    const std::uintmax_t enough = c.rate * ((c.sampled + 7) / 8);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    // Waits until the file is big enough, 60 s have passed, or the process has ended by itself.
    while (fs::file_size(out, ignored) < enough && std::chrono::steady_clock::now() < deadline &&
           !cli.wait_for_exit(std::chrono::milliseconds(0))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fs::file_size(out, ignored), enough) << cli.output();
    int status = 0;
    if (c.by_signal) {
        // The signal goes to the emulator's whole group, and its status is reported as 128 +
        // SIGINT.
        status = cli.kill_and_wait(SIGINT);
        EXPECT_EQ(status, 128 + SIGINT) << cli.output();
    } else {
        // A clean stop: exit status 0 and nothing printed on either stream.
        cli.send_input("q");
        const auto ended = cli.wait_for_exit(std::chrono::seconds(30));
        ASSERT_TRUE(ended) << cli.output();
        EXPECT_EQ(*ended, 0) << cli.output();
        EXPECT_EQ(cli.output(), "");
    }
    const auto bytes = read_file(out);
    const unsigned unitsize = (c.sampled + 7) / 8;
    // The file must hold whole samples, each matching the counter from sample 0.
    EXPECT_EQ(bytes.size() % unitsize, 0u);
    EXPECT_TRUE(matches_signal(bytes, unitsize, SignalSpec{}, c.sampled, 0, bytes.size() / unitsize));
}

INSTANTIATE_TEST_SUITE_P(Cases, Continuous,
                         ::testing::Values(ContinuousCase{"ProByKey", "pro", 16, 5 * MHz, false},
                                           ContinuousCase{"ProBySigint", "pro", 16, 5 * MHz, true},
                                           ContinuousCase{"LiteByKey", "lite", 8, 4 * MHz, false}),
                         [](const auto& info) { return info.param.name; });

// Settings a model cannot take: sigrok-cli says so and captures nothing.
struct RefusalCase {
    const char* name;
    const char* model;
    std::vector<std::string> args;
    // Substrings expected on stderr.
    std::vector<std::string> said;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public SigrokCli, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, SaysWhyAndCapturesNothing) {
    const RefusalCase& c = GetParam();
    const fs::path out = file("capture.bin");
    std::vector<std::string> args{"-d", kDriver, "-O", "binary", "-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A sample count is added unless the case gives its own, so that every case would start a
    // capture.
    if (std::find(args.begin(), args.end(), "--samples") == args.end()) {
        args.insert(args.end(), {"--samples", "1000"});
    }
    const ProcessOutput run = sigrok_cli({"--model", c.model}, args);
    EXPECT_EQ(run.status, 1) << describe(run);
    for (const auto& text : c.said) {
        EXPECT_NE(run.err.find(text), std::string::npos) << text << " is missing in\n" << run.err;
    }
    // The output file is either absent or empty.
    EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
}

const std::string kPrefix = kDriver + ": ";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"LiteRateNotInTable",
                    "lite",
                    {"--config", "samplerate=3M"},
                    {kPrefix + "The Vexlo Lite cannot sample at 3000000 Hz.\n",
                     "Failed to set device option 'samplerate'"}},
        RefusalCase{"ProRateAboveEveryLimit",
                    "pro",
                    {"--config", "samplerate=1600M"},
                    {"Failed to set device option 'samplerate'"}},
        RefusalCase{"ProRateForFewerChannels",
                    "pro",
                    {"--config", "samplerate=400M"},
                    {kPrefix + "Sampling at 400 MHz takes at most 8 channels, not 16: disable D8 and above.\n",
                     "Failed to start session."}},
        RefusalCase{"ProChannelCount",
                    "pro",
                    {"--config", "logic_channels=3"},
                    {"Failed to set device option 'logic_channels'"}},
        RefusalCase{"ThresholdOutsideTheList",
                    "pro",
                    {"--config", "voltage_threshold=7.0-7.0"},
                    {"Failed to set device option 'voltage_threshold'"}},
        RefusalCase{"LiteThreshold",
                    "lite",
                    {"--config", "voltage_threshold=2.5-2.5"},
                    {"Failed to set device option 'voltage_threshold'"}},
        RefusalCase{"LitePattern", "lite", {"--config", "pattern=Emulation"}, {"Failed to set device option 'pattern'"}},
        RefusalCase{"CaptureRatioAboveAll",
                    "pro",
                    {"--config", "captureratio=101"},
                    {"Failed to set device option 'captureratio'"}},
        // 16 times this wraps around 64 bits to 16 × 2^20 bytes.
        RefusalCase{"ProSampleLimitOverflow",
                    "pro",
                    {"--samples", "1152921504607895552"},
                    {"The device can store only 1152921504606846975 samples"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SigrokCli, ConnTellsTwoAnalyzersApart) {
    // Two emulated Pro analyzers that differ only by serial number.
    const std::vector<std::string> emu{"--model", "pro", "--model", "pro", "--serial", "PRO-A", "--serial", "PRO-B"};
    const ProcessOutput scan = sigrok_cli(emu, {"--scan"});
    ASSERT_EQ(scan.status, 0) << describe(scan);
    std::map<std::string, std::string> conn_of;  // serial to conn
    const std::regex line(kDriver + R"(:conn=(\d+\.\d+) - Tandrel VexloPro \[S/N: (PRO-[AB])\])");
    for (std::sregex_iterator m(scan.out.begin(), scan.out.end(), line), end; m != end; ++m) {
        // Maps each serial number to the conn printed beside it.
        conn_of[(*m)[2]] = (*m)[1];
    }
    ASSERT_EQ(conn_of.size(), 2u) << scan.out;
    EXPECT_NE(conn_of["PRO-A"], conn_of["PRO-B"]);

    for (const auto& [serial, conn] : conn_of) {
        SCOPED_TRACE(serial);
        // A conn must pick out its own analyzer for both --show and a capture.
        const std::string device = kDriver + ":conn=" + conn;
        const ProcessOutput show = sigrok_cli(emu, {"-d", device, "--show"});
        ASSERT_EQ(show.status, 0) << describe(show);
        EXPECT_NE(show.out.find("[S/N: " + serial + "]"), std::string::npos) << show.out;

        const fs::path out = file(serial + ".bin");
        const ProcessOutput run = sigrok_cli(
            emu, {"-d", device, "--config", "samplerate=5M", "--samples", "100000", "-O", "binary", "-o", out.string()});
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.err, "");
        // 16 channels in 2 bytes per sample.
        EXPECT_TRUE(matches_signal(read_file(out), 2, SignalSpec{}, 16, 0, 100000));
    }

    // Without conn sigrok-cli finds both and will not choose.
    const ProcessOutput both = sigrok_cli(emu, {"-d", kDriver, "--samples", "1000"});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("sigrok-cli only supports one device for capturing."), std::string::npos) << both.err;
}

TEST_F(SigrokCli, AFailedCaptureSaysSo) {
    const fs::path out = file("capture.bin");
    // The emulator is run with "--fault stall:0"; only the driver's messages are checked, not the
    // exit status.
    const ProcessOutput run = sigrok_cli(
        {"--model", "pro", "--fault", "stall:0"},
        {"-d", kDriver, "--config", "samplerate=5M", "--samples", "100000", "-O", "binary", "-o", out.string()});
    EXPECT_NE(run.err.find(kPrefix + "Bulk transfer failed: LIBUSB_TRANSFER_STALL.\n"), std::string::npos)
        << describe(run);
    EXPECT_NE(run.err.find(kPrefix + "Capture failed: "), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace frontends_test
