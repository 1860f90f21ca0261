#include "capture_ahead.h"
#include "log_capture.h"
#include "loopback.h"
#include "scripted_device.h"
#include "server.h"
#include "trigger_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <string_view>
#include <thread>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using Bytes = std::vector<std::uint8_t>;

Capture capture_of(std::size_t frames, std::uint16_t unit_size, bool triggered = false, std::uint64_t trigger_sample = 0) {
    Capture capture;
    capture.data.resize(frames * unit_size);
    std::iota(capture.data.begin(), capture.data.end(), std::uint8_t{1});
    capture.unit_size = unit_size;
    capture.triggered = triggered;
    capture.trigger_sample = trigger_sample;
    return capture;
}

// Asks for one answer and reads its header.
std::optional<WaveformHeader> request_on(const FileDescriptor& client) {
    send_text(client, "K");
    return read_header(client);
}

// The next answer other than "trigger pending": on a loaded machine a
// capture under a trigger may outlast the request's wait, and the client
// then asks again, as the scope client does.
std::optional<WaveformHeader> request_past_pending_on(const FileDescriptor& client, const LogCapture& log) {
    for (;;) {
        auto header = request_on(client);
        if (!header || header->sample_count != 0 ||
            !log.contains(debug, fmt::format("Trigger pending (seq={}); keeping armed", header->sequence))) {
            return header;
        }
    }
}

// Closes the client's end, on which the data thread then ends, and joins it.
void end_data_thread(FileDescriptor& client, std::thread& thread) {
    client = FileDescriptor();
    if (thread.joinable()) {
        thread.join();
    }
}

// The trigger as the scope client always sets it.
void set_client_trigger(ScriptedDevice& device) {
    ASSERT_TRUE(device.set_trigger_source("D0").ok());
    device.set_trigger_level(0.0f);
    device.set_trigger_edge_dir(TriggerEdgeDir::Rising);
    device.set_trigger_delay(2'000'000'000);
}

// A continuous run at 100 MHz under the client's trigger.
void start_triggered(ScriptedDevice& device) {
    ASSERT_TRUE(device.set_rate(100'000'000).ok());
    set_client_trigger(device);
    device.start();
}

class DataThreadTest : public testing::Test {
protected:
    void SetUp() override {
        device.reset_for_new_client();
        ASSERT_TRUE(device.set_rate(100'000'000).ok());
        thread = std::thread([this] { end = run_data_thread(std::move(pair.server), device); });
    }

    void TearDown() override { end_data_thread(pair.client, thread); }

    std::optional<WaveformHeader> request() { return request_on(pair.client); }
    std::optional<WaveformHeader> request_past_pending() {
        return request_past_pending_on(pair.client, log);
    }

    // The thread finishes one request before it reads the next, so once this
    // one is answered, everything done for the previous ones is visible.
    void sync() { ASSERT_TRUE(request().has_value()); }

    bool flag_state(bool running, bool armed, bool one_shot, bool forced) const {
        return device.is_running() == running && device.is_armed() == armed && device.is_one_shot() == one_shot &&
               device.is_forced() == forced;
    }

    // Requests that took a capture made ahead, in every run of this test.
    std::ptrdiff_t taken_ahead() const {
        const auto records = log.records();
        return std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
            return r.message.ends_with(" takes the capture made ahead");
        });
    }

    ScriptedDevice device;
    LogCapture log{"morvane_common::server"};
    TcpPair pair = make_tcp_pair();
    std::thread thread;
    DataThreadEnd end = DataThreadEnd::ClientGone;
};

// A request waits for a pending trigger as long as the capture would take
// untriggered, and never longer than a tenth of a second.
TEST(TriggerWaitTest, IsWhatTheCaptureTakesUntriggeredUpToATenthOfASecond) {
    const struct {
        std::chrono::nanoseconds start_cost;
        std::uint64_t depth, rate_hz;
        std::chrono::nanoseconds wait;
    } cases[] = {
        {5ms, 1'000, 100'000'000, 8ms + 11us},
        {0ms, 0, 100'000'000, 3ms},
        {50ms, 1'000, 1'000'000, 54'100us},
        {5ms, 1'000'000, 10'000'000, 100ms},
        {5ms, 5'000'000'000'000, 1, 100ms},
        {5ms, 1'000, 0, 100ms},
        {200ms, 1'000, 100'000'000, 100ms},
        {-1ms, 0, 1'000'000, 3ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_cost.count() << " ns, " << c.depth << " at " << c.rate_hz);
        const auto wait = trigger_wait(c.start_cost, c.depth, c.rate_hz);
        EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(c.wait.count()), 1'000.0);
    }
}

TEST_F(DataThreadTest, AnswersEveryRequestWithAnEmptyHeaderWhileNotArmed) {
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        const auto header = request();
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sequence, sequence);
        EXPECT_EQ(header->channel_count, 16u);
        EXPECT_EQ(header->sample_count, 0u);
        EXPECT_EQ(header->timescale_fs, 0);
        EXPECT_EQ(header->trigger_phase_fs, 0);
        EXPECT_EQ(header->cycle_rate, 0.0);
    }
    EXPECT_EQ(device.acquire_count(), 0u);
    EXPECT_TRUE(log.contains(debug, "Data thread: not armed (running=false, armed=false), seq=2 \u2192 empty"));
}

TEST_F(DataThreadTest, DeliversEveryCaptureOfAContinuousRunWithoutTriggerSource) {
    device.start();
    device.push_acquisition({capture_of(4, 2)});
    device.push_acquisition({.outcome = capture_of(4, 2), .until_request = 1});
    for (std::uint32_t sequence = 0; sequence < 2; ++sequence) {
        const auto header = request();
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sequence, sequence);
        EXPECT_EQ(header->channel_count, 16u);
        EXPECT_EQ(header->sample_count, 4u);
        EXPECT_EQ(header->timescale_fs, 10'000'000);
        EXPECT_EQ(header->trigger_phase_fs, 1'000'000'000'000);
        EXPECT_GT(header->cycle_rate, 0.0);
        EXPECT_EQ(read_bytes(pair.client, 8), capture_of(4, 2).data);
    }
    sync();
    EXPECT_TRUE(flag_state(true, true, false, false));
    EXPECT_TRUE(log.contains(debug, "Delivering waveform seq=1 (triggered=false, trig_sample=0, bytes=8)"));
    EXPECT_TRUE(log.contains(debug, "Data thread: seq=0, trigger_source=None, force=false, one_shot=false, "
                                    "skip_trigger_check=true"));
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.level == debug && r.message.starts_with("Sent waveform #1: 16ch @ 4 samples, triggered=false, ") &&
               r.message.ends_with(" ms");
    }));
}

TEST_F(DataThreadTest, KeepsASingleRunArmedUntilTheTriggerFires) {
    ASSERT_TRUE(device.set_trigger_source("D0").ok());
    device.set_trigger_delay(-5);
    device.single();
    device.push_acquisition({capture_of(300, 2)});
    device.push_acquisition({capture_of(300, 2, true, 250)});

    const auto missed = request_past_pending();
    ASSERT_TRUE(missed.has_value());
    EXPECT_EQ(missed->sample_count, 0u);
    EXPECT_EQ(missed->trigger_phase_fs, 0);
    EXPECT_TRUE(log.contains(debug, fmt::format("Trigger did not fire (seq={}); keeping armed", missed->sequence)));
    EXPECT_TRUE(flag_state(true, true, true, false));

    const auto fired = request_past_pending();
    ASSERT_TRUE(fired.has_value());
    EXPECT_GT(fired->sequence, missed->sequence);
    EXPECT_EQ(fired->sample_count, 300u);
    EXPECT_EQ(fired->trigger_phase_fs, 2'500'000'000);
    EXPECT_EQ(read_bytes(pair.client, 600).size(), 600u);
    EXPECT_TRUE(log.contains(debug, fmt::format("Data thread: seq={}, trigger_source=Some(\"D0\"), force=false, "
                                                "one_shot=true, skip_trigger_check=false",
                                                fired->sequence)));

    const auto after = request();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->sequence, fired->sequence + 1);
    EXPECT_EQ(after->sample_count, 0u);
    EXPECT_TRUE(flag_state(false, false, true, false));
    EXPECT_EQ(device.acquire_count(), 2u);
}

TEST_F(DataThreadTest, DeliversOneForcedCaptureWhileStoppedThenStops) {
    ASSERT_TRUE(device.set_trigger_source("D0").ok());
    device.force();
    device.push_acquisition({capture_of(3, 2)});
    const auto header = request();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 3u);
    EXPECT_EQ(header->trigger_phase_fs, 1'000'000'000'000);
    EXPECT_EQ(read_bytes(pair.client, 6), capture_of(3, 2).data);
    sync();
    EXPECT_TRUE(flag_state(false, false, true, false));
    const auto calls = device.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"acquire", "disarm", "clear_force"}));
}

// The client sends SINGLE (or FORCE) as soon as it has read a waveform; the
// run flags are settled before the answer goes out, so nothing done for the
// delivered capture can undo that command.
TEST_F(DataThreadTest, ASingleSentRightAfterAWaveformTakesTheNextCapture) {
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "FORCE" : "SINGLE");
        forced ? device.force() : device.single();
        device.push_acquisition({capture_of(3, 2)});
        device.push_acquisition({capture_of(2, 2)});
        ASSERT_EQ(request()->sample_count, 3u);
        EXPECT_TRUE(flag_state(false, false, true, false));
        EXPECT_EQ(read_bytes(pair.client, 6), capture_of(3, 2).data);
        forced ? device.force() : device.single();
        ASSERT_EQ(request()->sample_count, 2u);
        EXPECT_EQ(read_bytes(pair.client, 4), capture_of(2, 2).data);
        sync();
        EXPECT_TRUE(flag_state(false, false, true, false));
    }
}

TEST_F(DataThreadTest, PausesAfterAnAcquisitionErrorAndKeepsASingleRunArmed) {
    device.single();
    device.push_acquisition({fail_with("sr_session_start failed: -1")});
    const auto failed = request();
    const auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->sample_count, 0u);
    EXPECT_TRUE(log.contains(warn, "Acquisition error: sr_session_start failed: -1 (seq=0)"));

    const auto next = request();
    ASSERT_TRUE(next.has_value());
    // Allows for the time the first header took to arrive after the pause began.
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 90ms);
    EXPECT_EQ(next->sequence, 1u);
    EXPECT_EQ(device.acquire_count(), 2u);
    // The second capture (empty) ends the one-shot, as the failed one did not.
    sync();
    EXPECT_TRUE(flag_state(false, false, true, false));
}

TEST_F(DataThreadTest, KeepsAForceAfterAFailedCapture) {
    ASSERT_TRUE(device.set_trigger_source("D1").ok());
    device.force();
    device.push_acquisition({fail_with("boom")});
    device.push_acquisition({capture_of(2, 2)});
    const auto failed = request();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->sample_count, 0u);
    EXPECT_TRUE(flag_state(true, true, true, true));
    const auto forced = request();
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(forced->sample_count, 2u);
    EXPECT_EQ(read_bytes(pair.client, 4).size(), 4u);
    sync();
    EXPECT_TRUE(flag_state(false, false, true, false));
}

TEST_F(DataThreadTest, AnswersACaptureWithoutDataWithAnEmptyHeader) {
    device.single();
    device.push_acquisition({Capture{}});
    const auto header = request();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 0u);
    EXPECT_TRUE(log.contains(debug, "Acquisition returned no data (seq=0)"));
    sync();
    EXPECT_TRUE(flag_state(false, false, true, false));
}

TEST_F(DataThreadTest, AnswersDataWithoutAFrameSizeWithAnEmptyHeaderAndAWarning) {
    device.start();
    Capture odd = capture_of(4, 1);
    odd.unit_size = 0;
    device.push_acquisition({odd});
    const auto header = request();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 0u);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) { return r.level == warn; }));
    // The connection is still in step: the next answer follows at once.
    device.push_acquisition({capture_of(2, 2)});
    const auto next = request();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->sequence, 1u);
    EXPECT_EQ(next->sample_count, 2u);
}

TEST_F(DataThreadTest, IgnoresOtherBytesWithOneWarningPerBurst) {
    send_text(pair.client, std::string("\0", 1));
    EXPECT_EQ(request()->sequence, 0u);
    send_text(pair.client, std::string("\n\r\x01", 3));
    EXPECT_EQ(request()->sequence, 1u);
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {warn, "Unexpected readiness byte: 0x00"},
                                 {debug, "Data thread: not armed (running=false, armed=false), seq=0 \u2192 empty"},
                                 {warn, "Unexpected readiness bytes: 3 of them, the first 0x0a"},
                                 {debug, "Data thread: not armed (running=false, armed=false), seq=1 \u2192 empty"},
                             }));
}

TEST_F(DataThreadTest, EndsTheSessionOnMoreThanAFewKibibytesOfOtherBytes) {
    const std::string garbage(64 * 1024, 'G');
    // The server stops reading part-way; what it leaves unread resets the
    // connection, so the sending may fail.
    try {
        send_text(pair.client, garbage);
    } catch (const std::runtime_error&) {
    }
    thread.join();
    EXPECT_EQ(end, DataThreadEnd::EndSession);
    // One burst as a rule; a burst that finds the socket empty for a moment
    // is two.
    const auto records = log.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_LE(records.size(), 3u);
    EXPECT_TRUE(records.front().message.starts_with("Unexpected readiness bytes: "));
    EXPECT_EQ(records.back(),
              (LogRecord{warn, "More than 4096 unexpected bytes on the data connection; ending the session"}));
}

TEST_F(DataThreadTest, WrapsTheSequenceNumber) {
    device.set_sequence(0xFFFF'FFFF);
    EXPECT_EQ(request()->sequence, 0xFFFF'FFFFu);
    EXPECT_EQ(request()->sequence, 0u);
}

// Copied in slices, and lent to the socket page by page when too large to
// be kept for the next capture.
TEST_F(DataThreadTest, SendsALargeCaptureCompleteAndInOrder) {
    device.start();
    const std::size_t sizes[] = {600'000, CaptureAhead::largest_capture / 2 + 3};
    device.push_acquisition({capture_of(sizes[0], 2)});
    device.push_acquisition({.outcome = capture_of(sizes[1], 2), .until_request = 1});
    for (const std::size_t frames : sizes) {
        const auto sent = capture_of(frames, 2).data;
        const Bytes expected(sent.begin(), sent.end());
        const auto header = request();
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sample_count, frames);
        EXPECT_TRUE(read_bytes(pair.client, expected.size()) == expected) << frames << " frames";
    }
}

TEST_F(DataThreadTest, EndsWithoutAnswerOnceTheSessionEnds) {
    device.request_shutdown();
    send_text(pair.client, "K");
    EXPECT_TRUE(sees_end_of_stream(pair.client));
    EXPECT_EQ(device.acquire_count(), 0u);
    thread.join();
    EXPECT_EQ(end, DataThreadEnd::SessionEnding);
}

TEST_F(DataThreadTest, EndsWhenTheClientClosesTheDataConnection) {
    pair.client = FileDescriptor();
    thread.join();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, debug);
    EXPECT_TRUE(records[0].message.starts_with("Data socket read error (client disconnected?): "));
}

// What a stop cut short is never delivered, and a FORCE that came with the
// stop is still pending for the next request.
TEST_F(DataThreadTest, AnswersAnAcquisitionAbortedByStopWithAnEmptyHeader) {
    device.single();
    device.push_acquisition({capture_of(2, 2), true});
    send_text(pair.client, "K");
    ASSERT_TRUE(device.wait_for_acquires(1));
    device.stop();
    device.force();
    const auto header = read_header(pair.client);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 0u);
    EXPECT_TRUE(log.contains(debug, "Capture stopped before its end (seq=0)"));
    EXPECT_TRUE(flag_state(true, true, true, true));
    device.push_acquisition({capture_of(3, 2)});
    const auto forced = request();
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(forced->sample_count, 3u);
}

// The header follows the capture's own settings and frames, whatever the
// device holds now: the client reads exactly sample_count whole frames.
TEST_F(DataThreadTest, DescribesACaptureByItsOwnSettingsAndWholeFrames) {
    device.start();
    Capture capture = capture_of(5, 2);
    capture.data.push_back(0xEE);
    capture.rate_hz = 200'000'000;
    capture.trigger.delay_fs = 777;
    device.push_acquisition({capture, false, false});
    device.push_acquisition({.outcome = capture_of(1, 2), .until_request = 1});
    const auto header = request();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 5u);
    EXPECT_EQ(header->timescale_fs, 5'000'000);
    EXPECT_EQ(header->trigger_phase_fs, 777);
    EXPECT_EQ(read_bytes(pair.client, 10), capture_of(5, 2).data);
    EXPECT_TRUE(log.contains(debug, "Dropping 1 bytes of a partial last frame (seq=0)"));
    // The next header follows the block directly: nothing of the partial
    // frame was sent.
    const auto next = request();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->sequence, 1u);
    EXPECT_EQ(next->sample_count, 1u);
}

TEST_F(DataThreadTest, RefusesFramesOfAnotherSizeThanTheChannelsTake) {
    device.start();
    device.push_acquisition({capture_of(4, 1)});
    const auto header = request();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sample_count, 0u);
    EXPECT_TRUE(log.contains(warn, "Capture has frames of 1 bytes where 16 channels take 2; sending no samples (seq=0)"));
}

// A data thread of its own on a scripted device, for one case of a table.
struct ScriptedRun {
    ScriptedDevice device;
    TcpPair pair = make_tcp_pair();
    std::thread thread{[this] { run_data_thread(std::move(pair.server), device); }};

    ~ScriptedRun() { end_data_thread(pair.client, thread); }
    std::optional<WaveformHeader> request() { return request_on(pair.client); }
};

// In a free-running continuous run the next capture is taken while a waveform
// is sent; the next request takes it only while nothing has changed since it
// began, and otherwise gets a capture taken afresh under what is in force now.
TEST_F(DataThreadTest, TakesTheCaptureMadeAheadOnlyWhileNothingChanged) {
    struct Case {
        const char* change;
        std::function<void(ScriptedDevice&)> apply;
        std::uint16_t unit_size;  // of the capture taken afresh
        bool ahead_taken;
        std::int64_t timescale_fs;  // of the next header
        std::int64_t trigger_phase_fs;
        bool running, one_shot;  // afterwards
    };
    constexpr std::int64_t delay = 1'000'000'000'000;
    const Case cases[] = {
        {"nothing", [](ScriptedDevice&) {}, 2, true, 10'000'000, delay, true, false},
        {"RATE", [](ScriptedDevice& d) { ASSERT_TRUE(d.set_rate(10'000'000).ok()); }, 2, false, 100'000'000, delay,
         true, false},
        {"DEPTH", [](ScriptedDevice& d) { ASSERT_TRUE(d.set_depth(10'000).ok()); }, 2, false, 10'000'000, delay, true,
         false},
        {"channel count", [](ScriptedDevice& d) { d.logic_lines = 8; }, 1, false, 10'000'000, delay, true, false},
        {"TRIG:DELAY", [](ScriptedDevice& d) { d.set_trigger_delay(5); }, 2, false, 10'000'000, 5, true, false},
        {"START", [](ScriptedDevice& d) { d.start(); }, 2, false, 10'000'000, delay, true, false},
        {"SINGLE", [](ScriptedDevice& d) { d.single(); }, 2, false, 10'000'000, delay, false, true},
        {"FORCE", [](ScriptedDevice& d) { d.force(); }, 2, false, 10'000'000, delay, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ScriptedRun run;
        ASSERT_TRUE(run.device.set_rate(100'000'000).ok());
        run.device.start();
        run.device.push_acquisition({capture_of(4, 2)});
        run.device.push_acquisition({.outcome = capture_of(5, 2), .until_request = 1});
        run.device.push_acquisition({capture_of(6, c.unit_size)});
        ASSERT_EQ(run.request()->sample_count, 4u);
        EXPECT_EQ(read_bytes(run.pair.client, 8), capture_of(4, 2).data);
        ASSERT_TRUE(run.device.wait_for_acquires(2));
        const auto taken_before = taken_ahead();

        c.apply(run.device);
        const auto header = run.request();
        ASSERT_TRUE(header.has_value());
        const Capture expected = c.ahead_taken ? capture_of(5, 2) : capture_of(6, c.unit_size);
        EXPECT_EQ(header->sequence, 1u);
        EXPECT_EQ(header->channel_count, run.device.logic_lines);
        ASSERT_EQ(header->sample_count, expected.frame_count());
        EXPECT_EQ(header->timescale_fs, c.timescale_fs);
        EXPECT_EQ(header->trigger_phase_fs, c.trigger_phase_fs);
        EXPECT_EQ(read_bytes(run.pair.client, expected.data.size()), expected.data);
        EXPECT_EQ(taken_ahead() - taken_before, c.ahead_taken ? 1 : 0);
        EXPECT_TRUE(run.device.is_running() == c.running && run.device.is_armed() == c.running &&
                    run.device.is_one_shot() == c.one_shot && !run.device.is_forced());
    }
}

// With the trigger the scope client always sets, the next capture is taken
// ahead all the same, under that trigger; setting any part of the trigger
// again discards it, and the request takes a capture afresh.
TEST_F(DataThreadTest, TakesATriggeredCaptureMadeAheadOnlyWhileTheTriggerIsUnchanged) {
    const struct {
        const char* change;
        std::function<void(ScriptedDevice&)> apply;
        bool ahead_taken;
    } cases[] = {
        {"nothing", [](ScriptedDevice&) {}, true},
        {"TRIG:SOU", [](ScriptedDevice& d) { ASSERT_TRUE(d.set_trigger_source("D1").ok()); }, false},
        {"TRIG:SOU, the same", [](ScriptedDevice& d) { ASSERT_TRUE(d.set_trigger_source("D0").ok()); }, false},
        {"TRIG:LEV", [](ScriptedDevice& d) { d.set_trigger_level(0.5f); }, false},
        {"TRIG:EDGE:DIR", [](ScriptedDevice& d) { d.set_trigger_edge_dir(TriggerEdgeDir::Falling); }, false},
        {"TRIG:DELAY", [](ScriptedDevice& d) { d.set_trigger_delay(4'000'000'000); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ScriptedRun run;
        start_triggered(run.device);
        run.device.push_acquisition({capture_of(4, 2, true, 1)});
        run.device.push_acquisition({.outcome = capture_of(5, 2, true, 2), .until_request = 1});
        run.device.push_acquisition({capture_of(6, 2, true, 3)});
        ASSERT_EQ(request_past_pending_on(run.pair.client, log)->sample_count, 4u);
        EXPECT_EQ(read_bytes(run.pair.client, 8), capture_of(4, 2).data);
        ASSERT_TRUE(run.device.wait_for_acquires(2));
        EXPECT_EQ(run.device.calls().back(), "acquire_ahead");
        const auto taken_before = taken_ahead();

        c.apply(run.device);
        const auto header = request_past_pending_on(run.pair.client, log);
        ASSERT_TRUE(header.has_value());
        const std::size_t frames = c.ahead_taken ? 5 : 6;
        ASSERT_EQ(header->sample_count, frames);
        EXPECT_EQ(header->trigger_phase_fs, static_cast<std::int64_t>(frames - 3) * 10'000'000);
        EXPECT_EQ(read_bytes(run.pair.client, 2 * frames), capture_of(frames, 2).data);
        EXPECT_EQ(taken_ahead() - taken_before, c.ahead_taken ? 1 : 0);
        EXPECT_TRUE(run.device.is_running() && run.device.is_armed() && !run.device.is_one_shot());
    }
}

// A capture ahead whose trigger did not fire is answered as the request's
// own capture would be: nothing delivered and the run kept armed; the next
// request takes a capture afresh.
TEST_F(DataThreadTest, DeliversNothingOfACaptureAheadWhoseTriggerDidNotFire) {
    set_client_trigger(device);
    device.start();
    device.push_acquisition({capture_of(4, 2, true, 1)});
    device.push_acquisition({.outcome = capture_of(5, 2), .until_request = 1});
    device.push_acquisition({capture_of(6, 2, true, 3)});
    ASSERT_EQ(request_past_pending()->sample_count, 4u);
    EXPECT_EQ(read_bytes(pair.client, 8), capture_of(4, 2).data);
    ASSERT_TRUE(device.wait_for_acquires(2));
    const auto missed = request_past_pending();
    ASSERT_TRUE(missed.has_value());
    EXPECT_EQ(missed->sample_count, 0u);
    EXPECT_TRUE(log.contains(debug, fmt::format("Trigger did not fire (seq={}); keeping armed", missed->sequence)));
    EXPECT_EQ(taken_ahead(), 1);
    EXPECT_TRUE(flag_state(true, true, false, false));
    ASSERT_EQ(request_past_pending()->sample_count, 6u);
    EXPECT_EQ(read_bytes(pair.client, 12), capture_of(6, 2).data);
    EXPECT_EQ(taken_ahead(), 1);
    // The one taken afresh is delivered, and the next is taken ahead again.
    ASSERT_TRUE(device.wait_for_acquires(4));
    std::vector<std::string> acquisitions;
    for (const auto& call : device.calls()) {
        if (call.starts_with("acquire")) {
            acquisitions.push_back(call);
        }
    }
    // A capture under a trigger runs beside the data thread, which waits for
    // it only so long.
    EXPECT_EQ(acquisitions,
              (std::vector<std::string>{"acquire_ahead", "acquire_ahead", "acquire_ahead", "acquire_ahead"}));
}

// A capture that waits for its trigger holds no request: each is answered
// empty within the wait a capture takes untriggered, while the same capture
// stays armed. A STOP ends it, and a FORCE sent with the STOP is for the next
// request; a FORCE alone, or a change of the trigger, has the next request
// take a capture afresh at once, forced or under the new trigger.
TEST_F(DataThreadTest, AnswersEachRequestWhileATriggerIsPendingAndRearmsOnAChange) {
    const struct {
        const char* change;
        std::function<void(ScriptedDevice&)> apply;
        std::uint64_t next;  // samples in the next request's answer
    } cases[] = {
        {"STOP", [](ScriptedDevice& d) { d.stop(); }, 0},
        {"STOP and FORCE", [](ScriptedDevice& d) { d.stop(); d.force(); }, 6},
        {"FORCE", [](ScriptedDevice& d) { d.force(); }, 6},
        {"TRIG:EDGE:DIR", [](ScriptedDevice& d) { d.set_trigger_edge_dir(TriggerEdgeDir::Falling); }, 6},
        {"RATE", [](ScriptedDevice& d) { ASSERT_TRUE(d.set_rate(10'000'000).ok()); }, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ScriptedRun run;
        start_triggered(run.device);
        run.device.push_acquisition({capture_of(4, 2, true, 1)});
        run.device.push_acquisition({capture_of(5, 2, true, 2), true});
        run.device.push_acquisition({capture_of(6, 2, true, 3)});
        ASSERT_EQ(request_past_pending_on(run.pair.client, log)->sample_count, 4u);
        EXPECT_EQ(read_bytes(run.pair.client, 8), capture_of(4, 2).data);
        ASSERT_TRUE(run.device.wait_for_acquires(2));

        for (int poll = 0; poll < 3; ++poll) {
            const auto pending = run.request();
            ASSERT_TRUE(pending.has_value());
            EXPECT_EQ(pending->sample_count, 0u);
        }
        EXPECT_EQ(run.device.acquire_count(), 2u);
        EXPECT_TRUE(run.device.is_armed());

        c.apply(run.device);
        const auto next = request_past_pending_on(run.pair.client, log);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->sample_count, c.next);
        EXPECT_EQ(read_bytes(run.pair.client, 2 * c.next), capture_of(c.next, 2).data);
    }
    EXPECT_TRUE(log.contains(debug, "Trigger pending (seq=3); keeping armed"));
}

// What a client is shown is what the probe sees now: a capture made ahead
// that ended longer ago than its own span (and a few milliseconds) is not
// delivered, and the request takes one afresh.
TEST_F(DataThreadTest, DeliversACaptureMadeAheadOnlyWhileItIsFresh) {
    for (const bool triggered : {false, true}) {
        SCOPED_TRACE(triggered ? "triggered" : "untriggered");
        ScriptedRun run;
        if (triggered) {
            start_triggered(run.device);
        } else {
            ASSERT_TRUE(run.device.set_rate(100'000'000).ok());
            run.device.start();
        }
        run.device.push_acquisition({capture_of(4, 2, triggered, 1)});
        run.device.push_acquisition({capture_of(5, 2, triggered, 2)});
        run.device.push_acquisition({capture_of(6, 2, triggered, 3)});
        ASSERT_EQ(request_past_pending_on(run.pair.client, log)->sample_count, 4u);
        EXPECT_EQ(read_bytes(run.pair.client, 8), capture_of(4, 2).data);
        ASSERT_TRUE(run.device.wait_for_acquires(2));
        std::this_thread::sleep_for(CaptureAhead::freshness_margin * 4);
        const auto header = request_past_pending_on(run.pair.client, log);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sample_count, 6u);
        EXPECT_EQ(read_bytes(run.pair.client, 12), capture_of(6, 2).data);
    }
}

// A STOP ends a capture ahead, and whatever comes after it is taken afresh.
TEST_F(DataThreadTest, DeliversNothingOfACaptureAheadThatAStopEnded) {
    device.start();
    device.push_acquisition({capture_of(4, 2)});
    device.push_acquisition({capture_of(5, 2), true});
    device.push_acquisition({capture_of(6, 2)});
    ASSERT_EQ(request()->sample_count, 4u);
    EXPECT_EQ(read_bytes(pair.client, 8), capture_of(4, 2).data);
    ASSERT_TRUE(device.wait_for_acquires(2));
    device.stop();
    EXPECT_EQ(request()->sample_count, 0u);
    device.start();
    ASSERT_EQ(request()->sample_count, 6u);
    EXPECT_EQ(read_bytes(pair.client, 12), capture_of(6, 2).data);
    ASSERT_TRUE(device.wait_for_acquires(4));
    const auto calls = device.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "acquire_ahead"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "acquire"), 2);
}

// The data thread ends, and with it the capture ahead and the thread kept for
// it, however the session ends and whether that thread is capturing or idle:
// neither holds the data thread up.
TEST_F(DataThreadTest, EndsACaptureAheadWithTheThread) {
    const struct {
        const char* name;
        bool session_ends;
        bool capture_ahead_stopped;
    } cases[] = {
        {"session ends while capturing", true, false},
        {"client leaves while capturing", false, false},
        {"client leaves while idle", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        {
            ScriptedRun run;
            run.device.start();
            run.device.push_acquisition({capture_of(4, 2)});
            run.device.push_acquisition({capture_of(5, 2), true});
            ASSERT_EQ(run.request()->sample_count, 4u);
            EXPECT_EQ(read_bytes(run.pair.client, 8), capture_of(4, 2).data);
            ASSERT_TRUE(run.device.wait_for_acquires(2));
            if (c.session_ends) {
                run.device.request_shutdown();
            }
            if (c.capture_ahead_stopped) {
                run.device.stop();
                ASSERT_EQ(run.request()->sample_count, 0u);
            }
            run.pair.client = FileDescriptor();
            run.thread.join();
            calls = run.device.calls();
        }
        EXPECT_EQ(calls.back(), "abandon_capture_ahead");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "acquire_ahead"), 1);
    }
}

// A capture ahead that fails is answered as the failure it is.
TEST_F(DataThreadTest, AnswersAFailedCaptureAheadAsAFailedCapture) {
    device.start();
    device.push_acquisition({capture_of(4, 2)});
    device.push_acquisition({fail_with("Capture ended after 1 of 4 samples")});
    device.push_acquisition({capture_of(6, 2)});
    ASSERT_EQ(request()->sample_count, 4u);
    EXPECT_EQ(read_bytes(pair.client, 8), capture_of(4, 2).data);
    ASSERT_TRUE(device.wait_for_acquires(2));
    EXPECT_EQ(request()->sample_count, 0u);
    EXPECT_TRUE(log.contains(warn, "Acquisition error: Capture ended after 1 of 4 samples (seq=1)"));
    ASSERT_EQ(request()->sample_count, 6u);
    EXPECT_EQ(read_bytes(pair.client, 12), capture_of(6, 2).data);
}

}  // namespace
