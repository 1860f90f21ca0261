#include "child_process.h"
#include "twinlan_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using morvane_test::BackgroundProcess;
using morvane_test::TwinlanClient;
using morvane_test::Waveform;

constexpr std::int64_t fs_per_second = 1'000'000'000'000'000;
// For captures one after another: a run then drops what the analyzer's
// FIFO still holds, as the driver does not read out what an earlier run
// leaves in it (such as a last partial packet).
constexpr const char* runs_start_empty = "--run-empties-fifo";
constexpr std::int64_t default_delay_fs = 1'000'000'000'000;

std::vector<std::string> server_command(const std::vector<std::string>& emulator_args,
                                        std::uint16_t port,
                                        const std::vector<std::string>& server_args) {
    std::vector<std::string> argv{VEXLO_EMU_BINARY};
    argv.insert(argv.end(), emulator_args.begin(), emulator_args.end());
    argv.insert(argv.end(), {"--", MORVANE_BINARY, "--port", std::to_string(port)});
    argv.insert(argv.end(), server_args.begin(), server_args.end());
    return argv;
}

const morvane_test::EnvChanges server_env = {{"MORVANE_LOG", "info"},
                                             {"MORVANE_LOG_STYLE", "never"}};
// With the data thread's debug lines, which say what each request took.
const morvane_test::EnvChanges data_thread_env = {
    {"MORVANE_LOG", "info,morvane_common::server=debug,morvane::sigrok_device=debug"}, {"MORVANE_LOG_STYLE", "never"}};
// With the device's debug lines, which say when each capture's session runs.
const morvane_test::EnvChanges capture_env = {{"MORVANE_LOG", "info,morvane::sigrok_device=debug"},
                                              {"MORVANE_LOG_STYLE", "never"}};

// morvane serving the emulated analyzers given by `emulator_args`.
class Server {
public:
    explicit Server(const std::vector<std::string>& emulator_args,
                    const std::vector<std::string>& server_args = {},
                    const morvane_test::EnvChanges& env = server_env)
        : port_(morvane_test::free_port_pair()),
          process_(server_command(emulator_args, port_, server_args), env) {}

    std::uint16_t port() const { return port_; }
    BackgroundProcess& process() { return process_; }

    // Waits for the `count`th waiting message of the accept loop.
    ::testing::AssertionResult waiting(std::size_t count = 1) {
        if (process_.wait_for_output(waiting_message(), count))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "server not waiting:\n" << process_.output();
    }

    std::string waiting_message() const {
        return "Waiting for client on port " + std::to_string(port_) + "...";
    }

private:
    std::uint16_t port_;
    BackgroundProcess process_;
};

std::uint16_t frame_value(const Waveform& w, std::size_t frame) {
    if (w.header.channel_count <= 8)
        return w.samples[frame];
    return static_cast<std::uint16_t>(w.samples[2 * frame] | (w.samples[2 * frame + 1] << 8));
}

bool line_level(const Waveform& w, std::size_t frame, unsigned line) {
    return (frame_value(w, frame) >> line) & 1u;
}

// Every frame one above the one before, modulo 2^channels: nothing lost,
// duplicated or reordered between the analyzer and the client.
::testing::AssertionResult counter_intact(const Waveform& w) {
    const unsigned mask = w.header.channel_count >= 16 ? 0xFFFF : (1u << w.header.channel_count) - 1;
    for (std::size_t i = 1; i < w.header.sample_count; ++i) {
        if (frame_value(w, i) != ((frame_value(w, i - 1) + 1u) & mask))
            return ::testing::AssertionFailure()
                   << "frame " << i << " is " << frame_value(w, i) << " after "
                   << frame_value(w, i - 1);
    }
    return ::testing::AssertionSuccess();
}

// A one-shot capture disarms the instrument after it was sent, so the client
// learns of it with its next request, which gets an empty header.
void expect_disarmed(TwinlanClient& client) {
    EXPECT_EQ(client.fetch().header.sample_count, 0u);
    EXPECT_EQ(client.query("ARMED?"), "0");
}

std::size_t trigger_frame(const Waveform& w) {
    return static_cast<std::size_t>(w.header.trigger_phase_fs / w.header.timescale_fs);
}

// The usual depths, 1, 2 and 5 × 10^3 ... 10^12, as far as a capture of
// each fits in memory: a start of the list whose largest, frames of
// `frame_bytes`, fits in the machine's memory.
::testing::AssertionResult depths_within_memory(const std::string& reply, std::size_t frame_bytes) {
    std::vector<std::uint64_t> usual;
    for (std::uint64_t v = 1000; v <= 1'000'000'000'000; v *= 10) {
        for (const std::uint64_t step : {1, 2, 5})
            usual.push_back(step * v);
    }
    std::vector<std::uint64_t> offered;
    std::stringstream in(reply);
    for (std::string item; std::getline(in, item, ',');)
        offered.push_back(std::stoull(item));
    if (offered.empty() || offered.size() >= usual.size())
        return ::testing::AssertionFailure() << "not bounded: " << reply;
    if (!std::equal(offered.begin(), offered.end(), usual.begin()))
        return ::testing::AssertionFailure() << "not a start of the usual depths: " << reply;
    const std::uint64_t memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                 static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
    if (offered.back() * frame_bytes > memory)
        return ::testing::AssertionFailure() << offered.back() << " frames exceed the memory";
    return ::testing::AssertionSuccess();
}

TEST(EndToEnd, IdentityAndCapabilitiesComeFromTheAnalyzer) {
    struct Case {
        std::vector<std::string> emulator;
        std::vector<std::string> server;
        const char* idn;
        const char* chans;
        const char* layout;
        const char* rates;
    };
    const Case cases[] = {
        {{"--model", "pro", "--serial", "E2E-PRO-7"},
         {},
         "Tandrel,VexloPro,E2E-PRO-7,unknown",
         "0,16",
         "0:D:D0-D7,1:D:D8-D15",
         "5000000,8000000,10000000,16000000,20000000,25000000,32000000,40000000,50000000,"
         "80000000,100000000,160000000,200000000"},
        {{"--model", "lite", "--serial", "E2E-LITE-1"},
         {},
         "Tandrel,Vexlo Lite,E2E-LITE-1,unknown",
         "0,8",
         "0:D:D0-D7",
         "1000000,2000000,4000000,5000000,8000000,10000000,16000000,20000000,32000000,40000000"},
        // Two of a kind on one host: each is found by its serial, whichever
        // the bus lists first.
        {{"--model", "pro", "--serial", "BENCH-A", "--model", "pro", "--serial", "BENCH-B"},
         {"--serial", "BENCH-A"},
         "Tandrel,VexloPro,BENCH-A,unknown",
         "0,16",
         "0:D:D0-D7,1:D:D8-D15",
         "5000000,8000000,10000000,16000000,20000000,25000000,32000000,40000000,50000000,"
         "80000000,100000000,160000000,200000000"},
        {{"--model", "pro", "--serial", "BENCH-A", "--model", "pro", "--serial", "BENCH-B"},
         {"--serial", "BENCH-B"},
         "Tandrel,VexloPro,BENCH-B,unknown",
         "0,16",
         "0:D:D0-D7,1:D:D8-D15",
         "5000000,8000000,10000000,16000000,20000000,25000000,32000000,40000000,50000000,"
         "80000000,100000000,160000000,200000000"},
        {{"--model", "pro", "--serial", "E2E-PRO-8"},
         {"--adc-mode", "analog"},
         "Tandrel,VexloPro,E2E-PRO-8,unknown",
         "2,0",
         "0:A:A0,1:A:A1",
         "5000000,8000000,10000000,16000000,20000000,25000000,32000000,40000000,50000000,"
         "80000000,100000000,160000000,200000000"},
        {{"--model", "pro", "--serial", "E2E-PRO-9"},
         {"--adc-mode", "DA"},
         "Tandrel,VexloPro,E2E-PRO-9,unknown",
         "1,8",
         "0:D:D0-D7,1:A:A0",
         "5000000,8000000,10000000,16000000,20000000,25000000,32000000,40000000,50000000,"
         "80000000,100000000,160000000,200000000"},
    };
    for (const auto& c : cases) {
        Server server(c.emulator, c.server);
        ASSERT_TRUE(server.waiting());
        TwinlanClient client(server.port());
        EXPECT_EQ(client.query("*IDN?"), c.idn);
        EXPECT_EQ(client.query("CHANS?"), c.chans);
        EXPECT_EQ(client.query("LAYOUT?"), c.layout);
        EXPECT_EQ(client.query("RATES?"), c.rates);
        const std::size_t frame_bytes = std::string(c.chans) == "0,8" ? 1 : 2;
        EXPECT_TRUE(depths_within_memory(client.query("DEPTHS?"), frame_bytes));
        const std::string log = server.process().output();
        EXPECT_EQ(log.find("Could not query sample depths"), std::string::npos) << log;
    }
}

TEST(EndToEnd, ContinuousCapturesDeliverTheDepthIntact) {
    struct Case {
        const char* model;
        std::uint64_t rate;
        std::uint64_t depth;
        std::size_t frame_bytes;
    };
    const Case cases[] = {
        {"pro", 5'000'000, 1000, 2},
        {"pro", 20'000'000, 50'000, 2},
        {"pro", 100'000'000, 1'000'000, 2},
        {"lite", 1'000'000, 1000, 1},
        {"lite", 10'000'000, 100'000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.depth) + " samples");
        Server server({"--model", c.model, "--signal", "counter", runs_start_empty});
        ASSERT_TRUE(server.waiting());
        TwinlanClient client(server.port());
        client.send("RATE " + std::to_string(c.rate));
        client.send("DEPTH " + std::to_string(c.depth));
        EXPECT_EQ(client.fetch().header.sample_count, 0u);  // stopped: an empty header
        client.send("START");
        EXPECT_EQ(client.query("ARMED?"), "1");
        for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
            const Waveform w = client.fetch();
            EXPECT_EQ(w.header.sequence, sequence);
            EXPECT_EQ(w.header.channel_count, c.frame_bytes * 8);
            ASSERT_EQ(w.header.sample_count, c.depth);
            EXPECT_EQ(w.samples.size(), c.depth * c.frame_bytes);
            EXPECT_EQ(w.header.timescale_fs, fs_per_second / static_cast<std::int64_t>(c.rate));
            EXPECT_EQ(w.header.trigger_phase_fs, default_delay_fs);
            EXPECT_GT(w.header.cycle_rate, 0.0);
            EXPECT_TRUE(counter_intact(w));
        }
        EXPECT_EQ(client.query("ARMED?"), "1");
    }
}

// A continuous run takes each next capture while the last is sent; whatever
// the client changes in between is in force in the next waveform it gets,
// and nothing of a capture a STOP ended is delivered.
TEST(EndToEnd, ChangesBetweenContinuousCapturesAreInForceInTheNext) {
    struct Case {
        std::vector<const char*> commands;
        std::uint64_t samples;  // of the next two waveforms
        std::int64_t timescale_fs;
        std::int64_t trigger_phase_fs;
    };
    const Case cases[] = {
        {{}, 100'000, 200'000'000, default_delay_fs},
        {{"RATE 10000000"}, 100'000, 100'000'000, default_delay_fs},
        {{"DEPTH 3000"}, 3000, 100'000'000, default_delay_fs},
        {{"TRIG:DELAY 4242"}, 3000, 100'000'000, 4242},
        {{"DEPTH 200000", "RATE 5000000"}, 200'000, 200'000'000, 4242},
        {{"STOP"}, 0, 0, 0},
        {{"START"}, 200'000, 200'000'000, 4242},
    };
    Server server({"--model", "pro", "--signal", "counter", runs_start_empty});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 100000");
    client.send("START");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.empty() ? "nothing" : c.commands.front());
        for (const char* command : c.commands)
            client.send(command);
        for (int i = 0; i < 2; ++i) {
            const Waveform w = client.fetch();
            ASSERT_EQ(w.header.sample_count, c.samples) << server.process().output();
            if (c.samples == 0)
                continue;
            EXPECT_EQ(w.header.timescale_fs, c.timescale_fs);
            EXPECT_EQ(w.header.trigger_phase_fs, c.trigger_phase_fs);
            EXPECT_TRUE(counter_intact(w));
        }
    }
}

TEST(EndToEnd, SingleWithADigitalSourceDeliversTheEdgeOnce) {
    struct Case {
        const char* dir;
        bool rising_seen;
        bool falling_seen;
    };
    const Case cases[] = {{"RISING", true, false}, {"FALLING", false, true}, {"ANY", true, true}};
    Server server({"--model", "pro", "--signal", "square:3:64"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 4000");
    client.send("TRIG:SOU D3");
    // 400 samples before the trigger, well inside the depth.
    client.send("TRIG:DELAY 80000000000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        client.send(std::string("TRIG:EDGE:DIR ") + c.dir);
        client.send("SINGLE");
        const Waveform w = client.fetch_waveform();
        ASSERT_EQ(w.header.sample_count, 4000u);
        ASSERT_EQ(w.header.timescale_fs, 200'000'000);
        EXPECT_EQ(w.header.trigger_phase_fs % w.header.timescale_fs, 0);
        const std::size_t at = trigger_frame(w);
        ASSERT_LT(at, 4000u);
        const bool level = line_level(w, at, 3);
        EXPECT_TRUE(level ? c.rising_seen : c.falling_seen) << "level at the trigger: " << level;
        if (at > 0) {
            EXPECT_NE(line_level(w, at - 1, 3), level) << "no edge at frame " << at;
        }
        expect_disarmed(client);
    }
}

// The trigger as the scope client always sets it, with its horizontal
// position as the delay.
void set_client_trigger(TwinlanClient& client, std::int64_t delay_fs) {
    client.send("TRIG:SOU D0");
    client.send("TRIG:LEV 0.000000");
    client.send("TRIG:EDGE:DIR RISING");
    client.send("TRIG:DELAY " + std::to_string(delay_fs));
}

// The samples kept before the trigger follow TRIG:DELAY: the trigger lies at
// the sample the delay names, or at the next when the edge comes there.
TEST(EndToEnd, TriggerDelaySetsTheSamplesBeforeTheTrigger) {
    struct Case {
        const char* name;
        std::int64_t delay_fs;
        std::size_t trigger_frame;
    };
    // At 5 MHz a sample takes 200 ns.
    const Case cases[] = {
        {"30 % of the depth", 3000 * 200'000'000LL, 3000},
        {"a negative delay", -200'000'000, 0},
    };
    Server server({"--model", "pro", "--signal", "counter"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 10000");
    client.send("START");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_client_trigger(client, c.delay_fs);
        for (int i = 0; i < 2; ++i) {
            const Waveform w = client.fetch_waveform();
            ASSERT_EQ(w.header.sample_count, 10'000u) << server.process().output();
            ASSERT_EQ(w.header.timescale_fs, 200'000'000);
            EXPECT_EQ(w.header.trigger_phase_fs % w.header.timescale_fs, 0);
            const std::size_t at = trigger_frame(w);
            EXPECT_GE(at, c.trigger_frame);
            EXPECT_LE(at, c.trigger_frame + 1);
            EXPECT_TRUE(line_level(w, at, 0));
            if (at > 0) {
                EXPECT_FALSE(line_level(w, at - 1, 0));
            }
            EXPECT_TRUE(counter_intact(w));
        }
    }
}

std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// With the trigger the scope client always sets, a continuous run takes each
// next capture while the last is sent, under that trigger; a change of the
// trigger settings is in force in the next waveform, and the one after it
// is taken ahead again.
TEST(EndToEnd, TriggeredCapturesAreTakenAheadUnderTheTriggerInForce) {
    // At 5 MHz a sample takes 200 ns.
    constexpr std::int64_t sample_fs = 200'000'000;
    struct Case {
        std::vector<std::string> commands;
        unsigned line;  // of the trigger
        bool rising;
        std::size_t before;  // samples before the trigger
        std::size_t taken_ahead;  // of the next two waveforms
    };
    const Case cases[] = {
        {{}, 0, true, 1000, 2},
        {{"TRIG:DELAY " + std::to_string(2500 * sample_fs)}, 0, true, 2500, 1},
        {{"TRIG:EDGE:DIR FALLING"}, 0, false, 2500, 1},
        {{"TRIG:SOU D1"}, 1, false, 2500, 1},
        {{"TRIG:SOU D0", "TRIG:EDGE:DIR RISING"}, 0, true, 2500, 1},
    };
    const std::string taken = "takes the capture made ahead";
    Server server({"--model", "pro", "--signal", "counter"}, {}, data_thread_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 10000");
    set_client_trigger(client, 1000 * sample_fs);
    client.send("START");
    ASSERT_EQ(client.fetch_waveform().header.sample_count, 10'000u);
    std::size_t taken_so_far = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.empty() ? "nothing" : c.commands.front());
        for (const auto& command : c.commands)
            client.send(command);
        std::uint32_t last_sequence = 0;
        for (int i = 0; i < 2; ++i) {
            const Waveform w = client.fetch_waveform();
            ASSERT_EQ(w.header.sample_count, 10'000u) << server.process().output();
            ASSERT_EQ(w.header.timescale_fs, sample_fs);
            last_sequence = w.header.sequence;
            // The edge comes within one period of the line from there.
            const std::size_t at = trigger_frame(w);
            EXPECT_GE(at, c.before);
            EXPECT_LT(at, c.before + (2u << c.line));
            ASSERT_GT(at, 0u);
            EXPECT_EQ(line_level(w, at, c.line), c.rising);
            EXPECT_NE(line_level(w, at - 1, c.line), c.rising);
            EXPECT_TRUE(counter_intact(w));
        }
        // Every request so far is answered, and its lines have come once the
        // last one's has; the next has not come, so the count can grow no
        // further yet. A capture made ahead that a loaded machine kept the
        // client from asking for in time is not fresh, and is taken afresh.
        ASSERT_TRUE(server.process().wait_for_output("Sent waveform #" + std::to_string(last_sequence) + ":"))
            << server.process().output();
        const std::size_t taken_now = occurrences(server.process().output(), taken);
        EXPECT_LE(taken_now - taken_so_far, c.taken_ahead);
        if (c.commands.empty()) {
            EXPECT_GE(taken_now - taken_so_far, 1u);
        }
        taken_so_far = taken_now;
    }
}

// A capture ahead that waits for its trigger stays armed while the client
// polls, each request answered empty, and a STOP ends it: a FORCE sent with
// the STOP, as the scope client sends them, is for the next request. D0
// rises once a capture has run for 2 097 152 samples, 2 s at 1 MHz, far
// longer than the STOP takes to come.
TEST(EndToEnd, StopEndsACaptureAheadThatWaitsForItsTrigger) {
    constexpr std::int64_t sample_fs = 1'000'000'000;
    Server server({"--model", "lite", "--signal", "square:0:4194304"}, {}, data_thread_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 1000000");
    client.send("DEPTH 1000");
    set_client_trigger(client, 100 * sample_fs);
    client.send("START");
    const Waveform first = client.fetch_waveform();
    ASSERT_EQ(first.header.sample_count, 1000u) << server.process().output();
    const std::size_t at = trigger_frame(first);
    EXPECT_GE(at, 100u);
    EXPECT_LE(at, 101u);

    const std::string started = "acquire: session started, running (blocking)...";
    ASSERT_TRUE(server.process().wait_for_output(started, 2)) << server.process().output();
    const Waveform pending = client.fetch();
    EXPECT_EQ(pending.header.sample_count, 0u);
    EXPECT_TRUE(server.process().wait_for_output(
        "Trigger pending (seq=" + std::to_string(pending.header.sequence) + ")"))
        << server.process().output();
    client.send("STOP");
    client.send("FORCE");
    const Waveform forced = client.fetch();
    EXPECT_EQ(forced.header.sequence, pending.header.sequence + 1);
    EXPECT_EQ(forced.header.sample_count, 1000u);
    EXPECT_EQ(forced.header.trigger_phase_fs, 100 * sample_fs);
    expect_disarmed(client);
}

// Starts a single capture on D4, a line the square signal never moves, asks
// for it and waits until it waits for its trigger; the request's empty
// answer is left to read.
void block_on_silent_trigger(Server& server, TwinlanClient& client, std::size_t blocked_before) {
    client.send("RATE 5000000");
    client.send("DEPTH 2000");
    client.send("TRIG:SOU D4");
    client.send("SINGLE");
    client.request();
    ASSERT_TRUE(server.process().wait_for_output("acquire: session started, running (blocking)...",
                                                 blocked_before + 1))
        << server.process().output();
}

// A trigger that never comes holds no request: each is answered empty
// within a tenth of a second, the capture staying armed, and a source that
// fires then delivers at once. The scope client polls so, and can send its
// settings between its requests.
TEST(EndToEnd, TriggerThatNeverComesIsAnsweredEmptyUntilASourceFires) {
    Server server({"--model", "pro", "--signal", "square:3:64"}, {}, data_thread_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port(), std::chrono::seconds(5));
    block_on_silent_trigger(server, client, 0);
    EXPECT_EQ(client.read_waveform().header.sample_count, 0u);
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(client.request(), "1");
        // Far more than the wait, for a loaded machine.
        EXPECT_TRUE(client.answer_pending(std::chrono::milliseconds(1500)));
        EXPECT_EQ(client.read_waveform().header.sample_count, 0u);
    }
    EXPECT_EQ(occurrences(server.process().output(), "acquire: session started, running (blocking)..."), 1u);
    // 400 samples before the trigger.
    client.send("TRIG:DELAY 80000000000");
    client.send("TRIG:SOU D3");
    const Waveform w = client.fetch_waveform();
    ASSERT_EQ(w.header.sample_count, 2000u);
    const std::size_t at = trigger_frame(w);
    EXPECT_TRUE(line_level(w, at, 3));
    expect_disarmed(client);
}

TEST(EndToEnd, StopEndsATriggerThatNeverComes) {
    Server server({"--model", "pro", "--signal", "square:3:64"}, {}, capture_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    block_on_silent_trigger(server, client, 0);
    EXPECT_EQ(client.read_waveform().header.sample_count, 0u);
    client.send("STOP");
    EXPECT_EQ(client.fetch().header.sample_count, 0u);
    EXPECT_EQ(client.query("ARMED?"), "0");
}

TEST(EndToEnd, ForceDeliversWithoutTheTrigger) {
    Server server({"--model", "pro", "--signal", "square:3:64"}, {}, capture_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 2000");
    client.send("TRIG:SOU D4");

    // While stopped: exactly one capture.
    client.send("FORCE");
    EXPECT_EQ(client.query("ARMED?"), "1");
    Waveform w = client.fetch();
    EXPECT_EQ(w.header.sample_count, 2000u);
    EXPECT_EQ(w.header.trigger_phase_fs, default_delay_fs);
    expect_disarmed(client);

    // STOP and FORCE at once while a capture waits for its trigger, as the
    // scope client sends them: the waiting capture ends empty, the next one
    // is delivered.
    client.send("SINGLE");
    client.request();
    ASSERT_TRUE(server.process().wait_for_output("acquire: session started, running (blocking)...",
                                                 2));
    client.send("STOP");
    client.send("FORCE");
    EXPECT_EQ(client.read_waveform().header.sample_count, 0u);
    w = client.fetch();
    EXPECT_EQ(w.header.sample_count, 2000u);
    expect_disarmed(client);
}

// In the mixed mode "AD" byte 0 is the 8-bit channel A0 and byte 1 holds the
// digital lines D0 to D7, which are hardware lines 8 to 15: D4 is line 12,
// which the square signal never moves.
TEST(EndToEnd, EarlierHardwareTriggerDoesNotOutliveItsSource) {
    Server server({"--model", "pro", "--signal", "square:3:64"}, {"--adc-mode", "AD"}, capture_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    EXPECT_EQ(client.query("LAYOUT?"), "0:A:A0,1:D:D0-D7");
    block_on_silent_trigger(server, client, 0);
    client.send("STOP");
    EXPECT_EQ(client.read_waveform().header.sample_count, 0u);

    // An analog source uses no hardware trigger: the D4 trigger must be gone,
    // or this capture would wait for D4 forever. Line 3 makes byte 0 step
    // between 0 and 8, across the threshold of 0.01 × 255.
    client.send("TRIG:SOU A0");
    client.send("TRIG:LEV 0.01");
    client.send("TRIG:EDGE:DIR RISING");
    client.send("SINGLE");
    const Waveform w = client.fetch_waveform();
    ASSERT_EQ(w.header.sample_count, 2000u);
    const std::size_t at = trigger_frame(w);
    EXPECT_TRUE(line_level(w, at, 3));
    if (at > 0) {
        EXPECT_FALSE(line_level(w, at - 1, 3));
    }
    EXPECT_TRUE(server.process().wait_for_output("Software trigger fired at sample"));
}

TEST(EndToEnd, AnalogModeTriggersOnAByteChannelInSoftware) {
    Server server({"--model", "pro", "--signal", "square:7:100"}, {"--adc-mode", "analog"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    EXPECT_EQ(client.query("CHANS?"), "2,0");
    client.send("RATE 5000000");
    client.send("DEPTH 1000");
    client.send("TRIG:SOU A0");
    client.send("TRIG:LEV 0.5");
    client.send("TRIG:EDGE:DIR RISING");
    client.send("START");
    for (int capture = 0; capture < 4; ++capture) {
        const Waveform w = client.fetch_waveform();
        ASSERT_EQ(w.header.sample_count, 1000u);
        EXPECT_EQ(w.header.channel_count, 16);
        const std::size_t at = trigger_frame(w);
        // Byte 0 is ADC channel 0: 0 or 128 here, against a threshold of 127.
        EXPECT_GE(w.samples[2 * at], 127);
        if (at > 0) {
            EXPECT_LT(w.samples[2 * (at - 1)], 127);
        }
    }
    EXPECT_TRUE(server.process().wait_for_output("Software trigger fired at sample"));
}

// Every run of the emulated analyzer starts the square wave low, and a depth
// of ten periods ends each capture high: a falling edge then lies between two
// captures, and only a search that carries the last level over finds it, at
// the first frame of the next capture.
TEST(EndToEnd, AnalogSearchContinuesAcrossCaptures) {
    Server server({"--model", "pro", "--signal", "square:7:100", runs_start_empty}, {"--adc-mode", "analog"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 1000");
    client.send("TRIG:SOU A0");
    client.send("TRIG:LEV 0.5");
    client.send("TRIG:EDGE:DIR FALLING");
    client.send("START");
    const Waveform first = client.fetch_waveform();
    ASSERT_EQ(first.header.sample_count, 1000u);
    EXPECT_EQ(trigger_frame(first), 100u);
    for (int capture = 0; capture < 2; ++capture) {
        const Waveform next = client.fetch_waveform();
        ASSERT_EQ(next.header.sample_count, 1000u);
        EXPECT_EQ(next.header.trigger_phase_fs, 0);
        EXPECT_LT(next.samples[0], 127);
    }
    EXPECT_TRUE(server.process().wait_for_output(
        "Software trigger fired at sample 0 (prev_state=high)"));
}

TEST(EndToEnd, NextClientStartsStoppedWithTheSettingsKept) {
    Server server({"--model", "pro", "--signal", "counter", runs_start_empty}, {}, capture_env);
    ASSERT_TRUE(server.waiting());
    {
        TwinlanClient first(server.port());
        first.send("RATE 10000000");
        first.send("DEPTH 100000000");
        first.send("TRIG:DELAY 12345");
        first.send("START");
        first.request();
        ASSERT_TRUE(server.process().wait_for_output("acquire: session started"));
        first.close();
    }
    ASSERT_TRUE(server.waiting(2));
    EXPECT_NE(server.process().output().find("Client disconnected"), std::string::npos);

    TwinlanClient second(server.port());
    EXPECT_EQ(second.query("ARMED?"), "0");
    EXPECT_EQ(second.fetch().header.sequence, 0u);
    second.send("DEPTH 3000");
    second.send("START");
    const Waveform w = second.fetch();
    EXPECT_EQ(w.header.sequence, 1u);
    EXPECT_EQ(w.header.sample_count, 3000u);
    EXPECT_EQ(w.header.timescale_fs, 100'000'000);
    EXPECT_EQ(w.header.trigger_phase_fs, 12345);
    EXPECT_TRUE(counter_intact(w));
}

TEST(EndToEnd, DepthBeyondMemoryFailsTheCaptureOnly) {
    Server server({"--model", "pro", "--signal", "counter"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 5000000000000");
    client.send("START");
    EXPECT_EQ(client.fetch().header.sample_count, 0u);
    EXPECT_TRUE(server.process().wait_for_output(
        "WARN  morvane_common::server] Acquisition error: A capture of 5000000000000 samples"))
        << server.process().output();
    client.send("DEPTH 1000");
    const Waveform w = client.fetch();
    EXPECT_EQ(w.header.sample_count, 1000u);
    EXPECT_TRUE(counter_intact(w));
}

// Asks for waveforms until one holds samples; every answer before it must
// be an empty header, never a short waveform.
Waveform first_full_waveform(TwinlanClient& client, std::size_t tries) {
    for (std::size_t i = 0; i + 1 < tries; ++i) {
        Waveform w = client.fetch();
        if (w.header.sample_count != 0)
            return w;
        EXPECT_EQ(client.query("ARMED?"), "1") << "a failed one-shot stays armed";
    }
    return client.fetch();
}

// Each fault an analyzer or its link can show during a capture: the server
// refuses that capture with an empty header and a warning that says why,
// keeps the one-shot armed and the connection open, and the next capture is
// whole. The control faults hit the first capture's start only (the open
// makes no requests at addresses 12 and 16, and two at 4, the reset).
TEST(EndToEnd, FaultDuringACaptureIsRefusedAndTheNextIsWhole) {
    struct Case {
        std::vector<std::string> emulator;
        std::uint64_t rate;               // of the faulted capture; the next one runs at 5 MHz
        std::uint64_t depth;              // of the faulted capture; the next one takes 3 000 000
        const char* warning;              // after "Acquisition error: "
        std::vector<const char*> reasons;  // anywhere in the log
    };
    const Case cases[] = {
        {{"--fault", "stall:4000000"}, 5'000'000, 3'000'000, "Capture ended after ",
         {"Bulk transfer failed: LIBUSB_TRANSFER_STALL."}},
        {{"--fault", "stall:1000001"}, 5'000'000, 3'000'000, "Capture ended after ",
         {"Bulk transfer failed: LIBUSB_TRANSFER_STALL."}},
        {{"--fault", "unplug:4000000:1500"}, 5'000'000, 3'000'000, "Capture ended after ",
         {"Bulk transfer failed: LIBUSB_TRANSFER_NO_DEVICE.", "is not connected",
          "The analyzer VexloPro (serial: FAULT-1) is back"}},
        // The run request, once the transfers wait: not waited for, it
        // ends the capture it started.
        {{"--fault", "control-fail:4:3"}, 5'000'000, 3'000'000, "Capture ended after 0 of ",
         {"vexlo_usb_control_write: failed(libusb: LIBUSB_ERROR_PIPE)!", "Unhandled `CMD_RUN`"}},
        // The channel block's header read and its write.
        {{"--fault", "control-fail:12:2"}, 5'000'000, 3'000'000, "sr_session_start failed: ",
         {"vexlo_usb_control_read: failed(libusb: LIBUSB_ERROR_PIPE)!"}},
        {{"--fault", "control-fail:16:2"}, 5'000'000, 3'000'000, "sr_session_start failed: ",
         {"vexlo_usb_control_write: failed(libusb: LIBUSB_ERROR_PIPE)!"}},
        {{"--fault", "aux-wrong:1:1"}, 5'000'000, 3'000'000, "sr_session_start failed: ",
         {"Aux block 1 reads back "}},
        {{"--fault", "aux-wrong:2:1"}, 5'000'000, 3'000'000, "sr_session_start failed: ",
         {"Aux block 2 reads back "}},
        // 40 MB/s over a 12 MB/s link, for longer than the analyzer's memory
        // holds: refused before its FIFO can overflow; the next capture's
        // 10 MB/s fit the link.
        {{"--link-rate", "12"}, 20'000'000, 30'000'000, "Capture ended after ",
         {"tandrel-vexlo-analyzer: Capture refused: the link moved "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emulator.back());
        std::vector<std::string> emulator{"--model", "pro", "--serial", "FAULT-1", "--signal", "counter"};
        emulator.insert(emulator.end(), c.emulator.begin(), c.emulator.end());
        Server server(emulator);
        ASSERT_TRUE(server.waiting());
        TwinlanClient client(server.port());
        client.send("RATE " + std::to_string(c.rate));
        client.send("DEPTH " + std::to_string(c.depth));
        client.send("TRIG:DELAY 4242");
        client.send("SINGLE");
        EXPECT_EQ(client.fetch().header.sample_count, 0u);
        EXPECT_EQ(client.query("ARMED?"), "1");
        ASSERT_TRUE(server.process().wait_for_output(
            std::string("WARN  morvane_common::server] Acquisition error: ") + c.warning))
            << server.process().output();

        client.send("RATE 5000000");
        client.send("DEPTH 3000000");
        const Waveform whole = first_full_waveform(client, 60);
        EXPECT_EQ(whole.header.sample_count, 3'000'000u) << server.process().output();
        EXPECT_EQ(whole.header.timescale_fs, 200'000'000);
        EXPECT_EQ(whole.header.trigger_phase_fs, 4242);
        EXPECT_TRUE(counter_intact(whole));
        expect_disarmed(client);
        EXPECT_EQ(client.query("*IDN?"), "Tandrel,VexloPro,FAULT-1,unknown");
        const std::string log = server.process().output();
        for (const char* reason : c.reasons)
            EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
    }
}

// The header carries the rate the analyzer ran at, and a capture keeps the
// rate and depth it started with, whatever comes during it.
TEST(EndToEnd, HeaderDescribesTheCaptureAsItRan) {
    Server server({"--model", "pro", "--signal", "counter", runs_start_empty}, {}, capture_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    // A rate the analyzer does not have leaves the one it runs.
    client.send("RATE 3000000");
    client.send("DEPTH 1000");
    client.send("START");
    Waveform w = client.fetch();
    ASSERT_EQ(w.header.sample_count, 1000u);
    EXPECT_EQ(w.header.timescale_fs, 200'000'000);
    EXPECT_TRUE(server.process().wait_for_output("Failed to set rate: "));

    // One it has, but not at 16 channels: no capture is mislabelled with it.
    client.send("RATE 800000000");
    EXPECT_EQ(client.fetch().header.sample_count, 0u);
    EXPECT_TRUE(server.process().wait_for_output("takes at most 4 channels, not 16"))
        << server.process().output();

    client.send("RATE 5000000");
    client.send("DEPTH 2000000");
    // Captures so far, the one taken ahead after the first waveform included.
    const std::string started = "acquire: session started, running (blocking)...";
    const std::string log = server.process().output();
    std::size_t captures = 0;
    for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1))
        ++captures;
    client.request();
    ASSERT_TRUE(server.process().wait_for_output(started, captures + 1));
    client.send("RATE 100000000");
    client.send("DEPTH 1000");
    w = client.read_waveform();
    ASSERT_EQ(w.header.sample_count, 2'000'000u);
    EXPECT_EQ(w.header.timescale_fs, 200'000'000);
    EXPECT_TRUE(counter_intact(w));
    w = client.fetch();
    ASSERT_EQ(w.header.sample_count, 1000u);
    EXPECT_EQ(w.header.timescale_fs, 10'000'000);
}

// FORCE while a capture waits for an edge that never comes ends the wait:
// the next request takes an untriggered capture of the depth at once.
TEST(EndToEnd, ForceEndsAWaitForAnEdge) {
    Server server({"--model", "pro", "--signal", "square:3:64", runs_start_empty}, {}, capture_env);
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port(), std::chrono::seconds(5));
    block_on_silent_trigger(server, client, 0);
    EXPECT_EQ(client.read_waveform().header.sample_count, 0u);
    client.send("FORCE");
    const Waveform w = client.fetch();
    EXPECT_EQ(w.header.sample_count, 2000u);
    EXPECT_EQ(w.header.trigger_phase_fs, default_delay_fs);
    expect_disarmed(client);
}

TEST(EndToEnd, RefusedTriggerSourceLeavesThePreviousOne) {
    Server server({"--model", "pro", "--signal", "square:3:64"});
    ASSERT_TRUE(server.waiting());
    {
        TwinlanClient client(server.port());
        client.send("TRIG:SOU D3");
        client.send("TRIG:SOU X9");
        client.send("TRIG:SOU D99");
        EXPECT_EQ(client.query("ARMED?"), "0");
        client.close();
    }
    ASSERT_TRUE(server.waiting(2));
    const std::string log = server.process().output();
    EXPECT_NE(log.find("WARN  morvane_common::scpi_handler] Trigger source refused: 'X9' names no "
                       "line or channel of this analyzer (0:D:D0-D7,1:D:D8-D15)"),
              std::string::npos)
        << log;
    TwinlanClient next(server.port());
    next.send("RATE 5000000");
    next.send("DEPTH 4000");
    next.send("TRIG:DELAY 80000000000");
    next.send("SINGLE");
    const Waveform w = next.fetch_waveform();
    ASSERT_EQ(w.header.sample_count, 4000u);
    const std::size_t at = trigger_frame(w);
    EXPECT_TRUE(line_level(w, at, 3));
}

// How many times the log says a line of `kind` came: a line once, a line
// that counts folded ones for as many as it counts.
std::size_t times_logged(const std::string& log, const std::string& kind) {
    static const std::regex folded(R"(\((?:the last of )?(\d+) more (?:times?|like this) in [0-9.]+ s\)$)");
    std::size_t times = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] " + kind) == std::string::npos)
            continue;
        std::smatch count;
        times += std::regex_search(line, count, folded) ? std::stoul(count[1]) : 1;
    }
    return times;
}

// A client repeating a command, or the same refused command with other junk
// each time, grows the log by a fraction of what it sends, and the log still
// says how many came: the count is written before the next line of another
// kind.
TEST(EndToEnd, FloodOfCommandsGrowsTheLogByAFractionOfIt) {
    struct Flood {
        const char* name;
        std::function<std::string(std::size_t)> line;
        std::size_t lines;
        std::string kind;
        std::string next;  // a command of another kind
        std::string next_logged;
    };
    const auto junk_source = [](std::size_t i) {
        std::string line = "TRIG:SOU X" + std::to_string(i);
        while (line.size() < 200)
            line += "\x01\xE2\x80\xAE\x1b[31m\xE2\x81\xA6junk";
        return line;
    };
    const Flood floods[] = {
        {"STOP", [](std::size_t) { return std::string("STOP"); }, 20'000, "Acquisition stopped", "START",
         "Acquisition started (continuous)"},
        {"TRIG:SOU", junk_source, 65'000, "Trigger source refused: 'X", "TRIG:SOU D1", "Trigger source set to D1"},
    };
    Server server({"--model", "pro", "--signal", "square:3:64"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        std::string lines;
        for (std::size_t i = 0; i < flood.lines; ++i)
            lines += flood.line(i) + "\n";
        const std::size_t before = server.process().output().size();
        lines.pop_back();
        client.send(lines);
        client.send(flood.next);
        ASSERT_TRUE(server.process().wait_for_output(flood.next_logged)) << server.process().output();
        const std::string log = server.process().output().substr(before);
        EXPECT_EQ(times_logged(log, flood.kind), flood.lines);
        EXPECT_LT(log.size(), lines.size() / 2) << log.size() << " bytes of log for " << lines.size() << " sent";
    }
}

// A source one client left on a quiet line stays for the next, as every
// setting does, and the next clears it: its captures then come untriggered.
TEST(EndToEnd, ClearedTriggerSourceReturnsToUntriggeredCaptures) {
    Server server({"--model", "pro", "--signal", "square:3:64"});
    ASSERT_TRUE(server.waiting());
    {
        TwinlanClient client(server.port());
        client.send("TRIG:SOU D15");
        EXPECT_EQ(client.query("ARMED?"), "0");
        client.close();
    }
    ASSERT_TRUE(server.waiting(2));
    for (const char* clear : {"TRIG:SOU NONE", "TRIG:SOU"}) {
        SCOPED_TRACE(clear);
        TwinlanClient next(server.port());
        next.send("RATE 5000000");
        next.send("DEPTH 4000");
        next.send("SINGLE");
        EXPECT_EQ(next.fetch().header.sample_count, 0u) << "D15 never moves";
        next.send("TRIG:SOU D15");
        next.send(clear);
        const Waveform w = next.fetch_waveform();
        EXPECT_EQ(w.header.sample_count, 4000u);
        EXPECT_EQ(w.header.trigger_phase_fs, default_delay_fs);
        next.send("TRIG:SOU D15");
        next.close();
    }
}

// Each start-up failure once: its message, and its status, 1 for a bad
// option value and 69 for what a restart may mend.
TEST(EndToEnd, StartUpFailuresStopTheServer) {
    enum class Taken { None, Command, Data };
    struct Case {
        std::vector<std::string> emulator;
        std::vector<std::string> server;
        Taken taken;
        // With the command port for {0}, its data port for {1}.
        std::string message;
        int status;
    };
    const Case cases[] = {
        {{"--model", "pro"},
         {"--driver", "no-such-driver"},
         Taken::None,
         "Failed to open sigrok device: Driver 'no-such-driver' not found. Available: "
         "tandrel-vexlo-analyzer\n",
         1},
        {{"--model", "pro"},
         {},
         Taken::Command,
         "Failed to bind server: port {0} on 0.0.0.0 (the command port) is already in use\n",
         69},
        {{"--model", "pro"},
         {},
         Taken::Data,
         "Failed to bind server: port {1} on 0.0.0.0 (the data port, P+1) is already in use\n",
         69},
        {{"--model", "pro"},
         {"--listen", "127.0.0.1"},
         Taken::Data,
         "Failed to bind server: port {1} on 127.0.0.1 (the data port, P+1) is already in use\n",
         69},
        {{"--model", "pro"},
         {"--listen", "192.0.2.1"},
         Taken::None,
         "Failed to bind server: port {0} on 192.0.2.1 (the command port): Cannot assign requested "
         "address\n",
         69},
        {{"--model", "pro"},
         {"--pattern-mode", "Bogus"},
         Taken::None,
         "Failed to set the pattern mode: Unknown --pattern-mode 'Bogus'. The VexloPro offers: "
         "'Normal', 'USB connection test', 'Emulation'\n",
         1},
        {{"--model", "pro"},
         {"--adc-mode", "DAD"},
         Taken::None,
         "Failed to open sigrok device: --adc-mode DAD gives 3 bytes; the VexloPro's frame has 2 "
         "(16 lines)\n",
         1},
        {{"--model", "lite"},
         {"--adc-mode", "DA"},
         Taken::None,
         "Failed to open sigrok device: --adc-mode DA gives 2 bytes; the Vexlo Lite's frame has 1 "
         "(8 lines)\n",
         1},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = morvane_test::free_port_pair();
        int blocker = -1;
        if (c.taken != Taken::None) {
            blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(c.taken == Taken::Command ? port : port + 1);
            ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            listen(blocker, 1);
        }
        std::string message = c.message;
        for (const auto& [mark, number] : {std::pair{"{0}", int{port}}, std::pair{"{1}", port + 1}}) {
            if (const auto at = message.find(mark); at != std::string::npos)
                message.replace(at, 3, std::to_string(number));
        }
        const auto result =
            morvane_test::run_to_end(server_command(c.emulator, port, c.server), server_env);
        if (blocker >= 0)
            close(blocker);
        EXPECT_EQ(result.status, c.status) << message;
        EXPECT_NE(result.err.find(message), std::string::npos) << message << "\n" << result.err;
    }
}

// With several analyzers and no --serial, the one served and the others are
// named in a warning.
TEST(EndToEnd, SeveralAnalyzersAreNamedWhenNoneIsChosen) {
    Server server({"--model", "pro", "--serial", "BENCH-A", "--model", "lite", "--serial",
                   "BENCH-B"});
    ASSERT_TRUE(server.waiting());
    EXPECT_NE(server.process().output().find(
                  "WARN  morvane::sigrok_device] 2 analyzers attached (serials BENCH-B, BENCH-A); "
                  "serving BENCH-B, the first the driver found. Choose one with --serial.\n"),
              std::string::npos)
        << server.process().output();
}

TEST(EndToEnd, ScanListsTheAttachedAnalyzers) {
    struct Case {
        std::vector<std::string> emulator;
        std::string listing;
    };
    const Case cases[] = {
        {{"--model", "pro", "--serial", "BENCH-A"},
         "VexloPro (serial BENCH-A) at USB 1.2: can be opened\n"},
        {{"--model", "pro", "--serial", "BENCH-A", "--model", "lite", "--serial", "BENCH-B"},
         "VexloPro (serial BENCH-A) at USB 1.2: can be opened\n"
         "Vexlo Lite (serial BENCH-B) at USB 1.3: can be opened\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VEXLO_EMU_BINARY};
        argv.insert(argv.end(), c.emulator.begin(), c.emulator.end());
        argv.insert(argv.end(), {"--", MORVANE_BINARY, "--scan"});
        const auto result = morvane_test::run_to_end(argv, server_env);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.listing) << result.err;
    }
    const auto none = morvane_test::run_to_end({MORVANE_BINARY, "--scan"}, server_env);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No devices found for driver 'tandrel-vexlo-analyzer': plug an analyzer in\n");
}

// An analyzer plugged in after the server started, or the one asked for by
// serial among others, is waited for and then served.
TEST(EndToEnd, AnalyzerPluggedInLaterIsServed) {
    struct Case {
        std::vector<std::string> emulator;
        std::vector<std::string> server;
        std::string waiting;
        std::string identity;
    };
    const Case cases[] = {
        {{"--model", "pro", "--serial", "BENCH-A", "--attach-after", "2500"},
         {},
         "Waiting for an analyzer of driver 'tandrel-vexlo-analyzer': No devices found for driver "
         "'tandrel-vexlo-analyzer': plug an analyzer in\n",
         "Tandrel,VexloPro,BENCH-A,unknown"},
        {{"--model", "lite", "--serial", "BENCH-B", "--attach-after", "2500"},
         {"--serial", "BENCH-B"},
         "Waiting for an analyzer of driver 'tandrel-vexlo-analyzer' with serial 'BENCH-B'",
         "Tandrel,Vexlo Lite,BENCH-B,unknown"},
    };
    for (const auto& c : cases) {
        Server server(c.emulator, c.server);
        ASSERT_TRUE(server.process().wait_for_output(c.waiting)) << server.process().output();
        ASSERT_TRUE(server.waiting());
        TwinlanClient client(server.port());
        EXPECT_EQ(client.query("*IDN?"), c.identity);
        const std::string output = server.process().output();
        EXPECT_EQ(output.find("Waiting for an analyzer"), output.rfind("Waiting for an analyzer"))
            << "said once\n" << output;
    }
}

// The datagrams a server sends to the service manager's socket, which this
// binds at a path of its own.
class NotifySocket {
public:
    NotifySocket()
        : path_(::testing::TempDir() + "morvane-notify-" + std::to_string(getpid())),
          fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        unlink(path_.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path_);
        const timeval wait{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // The next datagram; empty when none came within a minute.
    std::string next() {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::string path_;
    int fd_;
};

// Waiting, ready once both ports listen, and each client by its address.
TEST(EndToEnd, ServiceManagerIsToldReadyAndWhatIsServed) {
    NotifySocket manager;
    morvane_test::EnvChanges env = server_env;
    env.emplace_back("NOTIFY_SOCKET", manager.path());
    Server server({"--model", "pro", "--serial", "BENCH-A", "--attach-after", "1500"}, {}, env);
    EXPECT_EQ(manager.next(), "STATUS=Waiting for an analyzer of driver 'tandrel-vexlo-analyzer'");
    const std::string serving =
        "Serving VexloPro (serial BENCH-A) on port " + std::to_string(server.port());
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=" + serving + "; waiting for a client");
    ASSERT_TRUE(server.waiting());
    {
        TwinlanClient client(server.port());
        EXPECT_EQ(client.query("*IDN?"), "Tandrel,VexloPro,BENCH-A,unknown");
        const std::string connected = manager.next();
        EXPECT_EQ(connected.rfind("STATUS=" + serving + " to the client at 127.0.0.1:", 0), 0u)
            << connected;
    }
    EXPECT_EQ(manager.next(), "STATUS=" + serving + "; waiting for a client");
}

// A long capture says how far it has come; a SIGTERM during it ends it and
// closes the analyzer, and the process with status 0, saying so once.
TEST(EndToEnd, SigtermDuringACaptureEndsWithStatusZero) {
    Server server({"--model", "pro"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 100000000");
    client.send("SINGLE");
    client.request();
    ASSERT_TRUE(server.process().wait_for_output(
        "INFO  morvane::sigrok_device] Capture: "))
        << server.process().output();
    EXPECT_TRUE(std::regex_search(server.process().output(),
                                  std::regex(R"(Capture: \d+ of 100000000 samples \(\d+%\)\n)")))
        << server.process().output();
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);
    EXPECT_EQ(server.process().wait_for_exit(std::chrono::seconds(30)), 0)
        << server.process().output();
    const std::string output = server.process().output();
    const std::string stop_line = "INFO  morvane] Stopping on SIGTERM\n";
    const auto stopping = output.find(stop_line);
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_EQ(output.find("Stopping on", stopping + stop_line.size()), std::string::npos) << output;
    EXPECT_NE(output.find("Closed the analyzer VexloPro", stopping), std::string::npos) << output;
}

// A raw connection to 127.0.0.1 or another loopback address; -1 on failure.
int connect_raw(std::uint16_t port, const char* address = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address, &target.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(EndToEnd, ClientStoppedMidWaveformIsDroppedByTheWriteTimeOut) {
    Server server({"--model", "pro", "--signal", "counter"});
    ASSERT_TRUE(server.waiting());
    const std::uint16_t port = server.port();
    // 40 MB, far more than the socket buffers hold.
    const char setup[] = "RATE 100000000\nDEPTH 20000000\nSTART\nARMED?\n";
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls from here: the parent has other threads.
        const int command = connect_raw(port);
        const int data = connect_raw(static_cast<std::uint16_t>(port + 1));
        char buffer[64];
        if (command < 0 || data < 0 || send(command, setup, sizeof setup - 1, MSG_NOSIGNAL) < 0 ||
            recv(command, buffer, sizeof buffer, 0) <= 0 || send(data, "K", 1, MSG_NOSIGNAL) != 1 ||
            recv(data, buffer, 38, MSG_WAITALL) != 38)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the client failed before its waveform";

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.process().wait_for_output(
        ": the client took no data within the write time-out (data connection", 1,
        std::chrono::seconds(30)))
        << server.process().output();
    // What the kernel frees on its own does not stretch the time-out of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
    ASSERT_TRUE(server.waiting(2));
    EXPECT_EQ(occurrences(server.process().output(), "WARN  morvane_common::server] Dropping client 127.0.0.1:"), 1u)
        << server.process().output();
    TwinlanClient next(server.port());
    EXPECT_EQ(next.query("ARMED?"), "0");

    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST(EndToEnd, StrayDataConnectionGetsNoWaveforms) {
    Server server({"--model", "pro", "--signal", "counter"}, {"--listen", "127.0.0.1"});
    ASSERT_TRUE(server.waiting());
    const int stray = connect_raw(static_cast<std::uint16_t>(server.port() + 1));
    ASSERT_GE(stray, 0);
    // Farther apart than the kernel's clock tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(connect_raw(server.port(), "127.0.0.2"), 0) << "--listen 127.0.0.1 let 127.0.0.2 in";

    TwinlanClient client(server.port());
    client.send("DEPTH 1000");
    client.send("START");
    const Waveform w = client.fetch();
    EXPECT_EQ(w.header.sample_count, 1000u);
    EXPECT_TRUE(counter_intact(w));
    char byte = 0;
    EXPECT_EQ(recv(stray, &byte, 1, 0), 0);
    close(stray);
    EXPECT_NE(server.process().output().find("WARN  morvane_common::twinlan] Closing data connection from "
                                             "127.0.0.1:"),
              std::string::npos)
        << server.process().output();
}

// The error of a connect to 127.0.0.1, 0 when it connects; the connection
// is closed at once.
int connect_error(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ? 0 : errno;
    close(fd);
    return error;
}

TEST(EndToEnd, SecondClientIsRefusedWhileOneIsServed) {
    Server server({"--model", "pro", "--signal", "counter", runs_start_empty});
    ASSERT_TRUE(server.waiting());
    TwinlanClient first(server.port());
    first.send("DEPTH 1000");
    first.send("START");
    EXPECT_TRUE(counter_intact(first.fetch()));
    for (const int port : {server.port() + 0, server.port() + 1})
        EXPECT_EQ(connect_error(static_cast<std::uint16_t>(port)), ECONNREFUSED) << port;
    const Waveform w = first.fetch();
    EXPECT_EQ(w.header.sample_count, 1000u);
    EXPECT_TRUE(counter_intact(w));
    first.close();

    TwinlanClient second(server.port(), std::chrono::seconds(3));
    EXPECT_EQ(second.query("ARMED?"), "0");
    const std::string log = server.process().output();
    EXPECT_NE(log.find("INFO  morvane_common::twinlan] Refusing connections while a client is served"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  morvane_common::twinlan] Accepting connections again on ports " +
                       std::to_string(server.port()) + " and " + std::to_string(server.port() + 1)),
              std::string::npos)
        << log;
}

// Whether the port takes connections, within a few seconds; the probe's
// connection is closed at once.
bool listening(std::uint16_t port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (connect_error(port) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Opens and at once closes `count` connections to the port; one the server
// does not answer within a second is given up.
void open_and_close(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval patience{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        close(fd);
    }
}

// The attempt, counted from 1, in which a client that gives each attempt
// `timeout` for its first reply is served; 0 when none of `attempts` is.
int attempt_served(std::uint16_t port, std::chrono::milliseconds timeout, int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            TwinlanClient client(port, timeout);
            client.query("*IDN?");
            return attempt;
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

// Whatever came before, a client that gives up on an attempt after 3 s, as
// a scope client may, gets in; connections whose peers have gone cost the
// server no wait for them.
TEST(EndToEnd, ClientIsServedAfterConnectionsThatWentAway) {
    struct Case {
        const char* name;
        void (*before)(std::uint16_t port);
        int attempts;
    };
    const Case cases[] = {
        {"a command connection closed after a line",
         [](std::uint16_t port) {
             const int fd = connect_raw(port);
             send(fd, "*IDN?\n", 6, MSG_NOSIGNAL);
             close(fd);
         },
         1},
        {"a command connection closed without a data connection",
         [](std::uint16_t port) { close(connect_raw(port)); }, 1},
        {"a data connection alone",
         [](std::uint16_t port) { close(connect_raw(static_cast<std::uint16_t>(port + 1))); }, 1},
        {"1000 connections opened and closed by 4 threads",
         [](std::uint16_t port) {
             std::vector<std::thread> storm;
             for (int i = 0; i < 4; ++i)
                 storm.emplace_back(open_and_close, static_cast<std::uint16_t>(port + (i == 3 ? 1 : 0)), 250);
             for (auto& thread : storm)
                 thread.join();
         },
         2},
    };
    Server server({"--model", "pro"});
    ASSERT_TRUE(server.waiting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back from the last client, so that what comes before is taken.
        ASSERT_TRUE(listening(server.port()));
        c.before(server.port());
        const int attempt = attempt_served(server.port(), std::chrono::seconds(3), 2);
        EXPECT_GE(attempt, 1) << server.process().output();
        EXPECT_LE(attempt, c.attempts);
    }
    // A storm is not a thousand lines of the log.
    EXPECT_LT(occurrences(server.process().output(), "morvane_common::twinlan]"), 100u)
        << server.process().output();
}

}  // namespace

namespace {

std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace

// At info a client taking waveforms as fast as it can costs the log a few
// lines, however many it takes; the summary says how many went out.
TEST(EndToEnd, WaveformsDeliveredAtInfoCostAFewLines) {
    Server server({"--model", "pro", "--signal", "counter"});
    ASSERT_TRUE(server.waiting());
    const std::size_t before = server.process().output().size();
    {
        TwinlanClient client(server.port());
        client.send("RATE 5000000");
        client.send("DEPTH 1000");
        client.send("START");
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(client.fetch().header.sample_count, 1000u);
    }
    ASSERT_TRUE(server.waiting(2)) << server.process().output();
    const std::string log = server.process().output().substr(before);
    EXPECT_LT(lines_with(log, "\n"), 20u) << log;
    EXPECT_EQ(lines_with(log, "Delivering waveform"), 0u) << log;
    EXPECT_EQ(lines_with(log, "] acquire: "), 0u) << log;
    EXPECT_NE(log.find("INFO  morvane_common::server] Delivered "), std::string::npos) << log;
}

// libsigrok's lines, the driver's among them, share the server's format and
// filter under their own target.
TEST(EndToEnd, DriverLinesFollowTheSigrokTarget) {
    struct Case {
        const char* filter;
        bool debug_shown;
    };
    const Case cases[] = {{"info", false}, {"info,sigrok=debug", true}, {"debug", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        Server server({"--model", "pro", "--signal", "counter"}, {},
                      {{"MORVANE_LOG", c.filter}, {"MORVANE_LOG_STYLE", "never"}});
        ASSERT_TRUE(server.waiting());
        TwinlanClient client(server.port());
        client.send("DEPTH 1000");
        client.send("START");
        ASSERT_EQ(client.fetch().header.sample_count, 1000u);
        const std::string log = server.process().output();
        EXPECT_EQ(lines_with(log, "DEBUG sigrok] tandrel-vexlo-analyzer: ") > 0, c.debug_shown) << log;
        EXPECT_EQ(lines_with(log, "DEBUG sigrok] ") > 0, c.debug_shown) << log;
    }
}

// An analyzer pulled out while a client takes waveforms is one warning for
// the capture it broke and one for its absence, however many captures are
// tried meanwhile, and one line when it is back.
TEST(EndToEnd, UnpluggedAnalyzerIsWarnedOfOnce) {
    Server server({"--model", "pro", "--serial", "AWAY-1", "--signal", "counter", "--fault", "unplug:200000:2500"});
    ASSERT_TRUE(server.waiting());
    TwinlanClient client(server.port());
    client.send("RATE 5000000");
    client.send("DEPTH 100000");
    client.send("START");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.process().output().find("is back") == std::string::npos && std::chrono::steady_clock::now() < give_up)
        client.fetch();
    ASSERT_EQ(first_full_waveform(client, 10).header.sample_count, 100'000u) << server.process().output();
    const std::string log = server.process().output();
    EXPECT_EQ(lines_with(log, "WARN  morvane_common::server] Acquisition error: The analyzer VexloPro (serial AWAY-1) "
                              "is not connected"),
              1u)
        << log;
    EXPECT_LE(lines_with(log, "WARN  morvane_common::server] Acquisition error: "), 2u) << log;
    EXPECT_EQ(lines_with(log, "INFO  morvane::sigrok_device] The analyzer VexloPro (serial: AWAY-1) is back"), 1u)
        << log;
}
