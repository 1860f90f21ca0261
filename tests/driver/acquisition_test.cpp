// Captures through libsigrok sessions against the emulated analyzers:
// every delivered sample is checked against the signal the device sent.

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_driver.h"
#include "feed_check.h"
#include "vexlo_emu/signal.h"

namespace driver_test {
namespace {

using vexlo_emu::Model;
using vexlo_emu::SignalSpec;

constexpr std::uint64_t MHz = 1000000;

// What a front end prints at its default level: warnings and errors.
std::vector<std::string> loud_lines(const LogCapture& log) {
    return lines_at(log, SR_LOG_WARN);
}

// The process's peak resident memory (VmHWM), in bytes.
std::uint64_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// Starts the peak afresh from what is resident now, and returns that.
std::uint64_t peak_resident_reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_resident();
}

struct PlainCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
    std::uint64_t limit;
    bool paced;
};

void PrintTo(const PlainCase& c, std::ostream* os) {
    *os << c.name;
}

class PlainCapture : public EmulatedDriver, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainCapture, HoldsExactlyTheLimitBitForBit) {
    const PlainCase& c = GetParam();
    vexlo_emu::EmulatorConfig config;
    config.paced = c.paced;
    config.keep_log = false;
    config.log_path = "/tmp/h4-emu.log";
    open_one(device_of(c.model), config);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, c.limit), SR_OK);

    // The second capture shows that the first one left nothing behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log->clear();
        const CaptureResult result = capture(*sigrok, sdi);
        ASSERT_EQ(result.start_status, SR_OK);
        ASSERT_FALSE(result.watchdog_fired);
        EXPECT_EQ(loud_lines(*log), std::vector<std::string>{});
        const Feed& feed = result.feed;
        EXPECT_EQ(feed.headers, 1);
        // One capture, no frames: front ends write a lone frame marker into their files.
        EXPECT_EQ(feed.frame_begins, 0);
        EXPECT_EQ(feed.ends, 1);
        EXPECT_EQ(feed.triggers, 0);
        EXPECT_FALSE(feed.packet_after_end);
        EXPECT_FALSE(feed.unitsize_changed);
        EXPECT_EQ(feed.unitsize, c.channels > 8 ? 2u : 1u);
        EXPECT_EQ(feed.samples(), c.limit);
        EXPECT_TRUE(matches_signal(feed, SignalSpec{}, c.channels, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainCapture,
    ::testing::Values(PlainCase{"Pro16At25", Model::Pro, 16, 25 * MHz, 3000000, true},
                      PlainCase{"Pro16At5", Model::Pro, 16, 5 * MHz, 200000, true},
                      PlainCase{"Pro8At50", Model::Pro, 8, 50 * MHz, 3000000, true},
                      PlainCase{"Pro4At100", Model::Pro, 4, 100 * MHz, 3000000, true},
                      PlainCase{"Pro4At10", Model::Pro, 4, 10 * MHz, 100000, true},
                      PlainCase{"Lite8At20", Model::Lite, 8, 20 * MHz, 2000000, true},
                      PlainCase{"Lite4At40", Model::Lite, 4, 40 * MHz, 2000000, true},
                      PlainCase{"Lite2At80", Model::Lite, 2, 80 * MHz, 4000000, true},
                      PlainCase{"Lite2At1", Model::Lite, 2, 1 * MHz, 100000, true},
                      // Fewer samples than one wire byte holds.
                      PlainCase{"Lite2ThreeSamples", Model::Lite, 2, 1 * MHz, 3, true},
                      PlainCase{"Pro16Unpaced", Model::Pro, 16, 25 * MHz, 20000000, false},
                      PlainCase{"Lite2Unpaced", Model::Lite, 2, 80 * MHz, 20000000, false}),
    [](const auto& info) { return info.param.name; });

struct TrainingCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
    std::uint64_t usbfs_limit;
    std::vector<std::uint64_t> refused;
    std::uint64_t accepted;  // 0: none was
    std::uint64_t chosen;
    std::uint64_t chosen_ms;
};

void PrintTo(const TrainingCase& c, std::ostream* os) {
    *os << c.name;
}

class Training : public EmulatedDriver, public ::testing::WithParamInterface<TrainingCase> {};

TEST_P(Training, HalvesRefusedProbesAndTakesAQuarterOfTheAcceptedOne) {
    const TrainingCase& c = GetParam();
    vexlo_emu::EmulatorConfig config;
    config.usbfs_limit = c.usbfs_limit;
    config.keep_log = false;
    open_one(device_of(c.model), config);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 1000), SR_OK);
    log->clear();

    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);

    const std::uint64_t bytes_per_ms = c.channels * c.rate / 8000;
    for (std::uint64_t size : c.refused) {
        EXPECT_EQ(log->count(SR_LOG_DBG, "Train: receive " + std::to_string(size) + " bytes per " +
                                             std::to_string(size / bytes_per_ms) + "ms..."),
                  1u)
            << size;
    }
    EXPECT_EQ(log->count(SR_LOG_DBG, "Failed to submit transfer: LIBUSB_ERROR_NO_MEM!"), c.refused.size());
    EXPECT_EQ(log->count(SR_LOG_DBG, "Half it and try again."), c.refused.size());
    if (c.accepted) {
        EXPECT_EQ(log->count(SR_LOG_DBG, "Train: receive " + std::to_string(c.accepted) + " bytes per " +
                                             std::to_string(c.accepted / bytes_per_ms) + "ms..."),
                  1u);
    }
    EXPECT_EQ(log->count(SR_LOG_DBG, "Choose: receive " + std::to_string(c.chosen) + " bytes per " +
                                         std::to_string(c.chosen_ms) + "ms :)"),
              1u);
}

constexpr std::uint64_t kLargeUsbfs = 256ull << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, Training,
    ::testing::Values(
        TrainingCase{"Pro16At200", Model::Pro, 16, 200 * MHz, kLargeUsbfs, {}, 100007936, 25001984, 62},
        // The usbfs limit bounds the first probe, and four transfers fit it together.
        TrainingCase{"Pro16At200Limited", Model::Pro, 16, 200 * MHz, 16 << 20, {}, 16678912, 4169728, 10},
        TrainingCase{"Pro16At200Limited4MiB", Model::Pro, 16, 200 * MHz, 4 << 20, {}, 4161536, 1040384, 2},
        TrainingCase{"Lite8At40", Model::Lite, 8, 40 * MHz, 16 << 20, {}, 10027008, 2506752, 62},
        TrainingCase{"Lite2At1", Model::Lite, 2, 1 * MHz, 16 << 20, {}, 65536, 16384, 65},
        // A limit that is not whole MiB cannot be read from sysfs: only refusals show it.
        TrainingCase{"EveryProbeRefused", Model::Lite, 2, 1 * MHz, 40000, {65536}, 0, 32768, 131}),
    [](const auto& info) { return info.param.name; });

TEST_F(EmulatedDriver, LogsWhatACaptureNeeds) {
    vexlo_emu::EmulatorConfig config;
    config.usbfs_limit = kLargeUsbfs;
    open_one(pro_device(), config);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 1000000), SR_OK);
    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(log->count(SR_LOG_INFO, "Need 1000000x 16ch@200MHz in 5ms."), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Submited 1 transfers"), 1u);
    // A loaded machine may add a transfer that ends empty by its time-out
    // before the device runs, so only the bytes are held to the example.
    EXPECT_EQ(log->count_prefix(SR_LOG_INFO, "Bulk in 2000000/2000000 bytes with "), 1u);
}

// Under the default usbfs limit a 10 M capture takes five transfers of 4 MB
// by their size; its last 500 KB come in a transfer of their own. (A loaded
// machine may add a transfer that ends empty by its time-out before the
// device runs, so their number is not what shows it.)
TEST_F(EmulatedDriver, ACaptureOfSeveralTransfersEndsInAShortOne) {
    vexlo_emu::EmulatorConfig config;
    config.usbfs_limit = 16 << 20;
    open_one(pro_device(), config);
    // Half the link's rate: a loaded machine's late completions stay well
    // within what the FIFO holds.
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 100 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 10000000), SR_OK);
    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.samples(), 10000000u);
    EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, 16, 0));
    EXPECT_EQ(log->count(SR_LOG_DBG, "Fit: receive 4000768 bytes per transfer."), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "End: receive the last 500736 bytes in a transfer of their own."), 1u);
    // What the capture held after each completion, from "[n] Got held/need...".
    std::vector<std::uint64_t> held;
    for (const LogLine& line : log->lines()) {
        if (const auto at = line.text.find("] Got "); at != std::string::npos) {
            held.push_back(std::stoull(line.text.substr(at + 6)));
        }
    }
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held.back(), 20000000u);
    EXPECT_LE(held.back() - held[held.size() - 2], 500736u);
}

struct LandingCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
    bool triggered;
    bool lands;  // some packets come already in place
};

void PrintTo(const LandingCase& c, std::ostream* os) {
    *os << c.name;
}

class Landing : public EmulatedDriver, public ::testing::WithParamInterface<LandingCase> {};

// Offered memory of the front end's, a capture whose bytes are its samples
// reads them straight to their places there; the others (bytes packed below
// 8 channels) are fed as ever. A triggered capture lands what the stream
// asks for once the trigger has fired: paced, as a device samples, most of
// it. Either way every sample is the device's, and an offer holds for one
// start only.
TEST_P(Landing, PutsTheSamplesInPlaceOnlyWhereTheyAreTheStreamsOwnBytes) {
    const LandingCase& c = GetParam();
    constexpr std::uint64_t limit = 20000000;
    vexlo_emu::EmulatorConfig config;
    config.paced = c.triggered;
    config.keep_log = false;
    open_one(device_of(c.model), config);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, limit), SR_OK);
    const std::uint64_t unit = c.channels > 8 ? 2 : 1;

    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "the next capture, not offered again");
        CaptureOptions options;
        if (offered) {
            options.land = limit * unit;
        }
        if (c.triggered) {
            options.trigger = TriggerSpec{"D0", SR_TRIGGER_RISING};
        }
        const CaptureResult result = capture(*sigrok, sdi, options);
        ASSERT_EQ(result.start_status, SR_OK);
        ASSERT_FALSE(result.watchdog_fired);
        EXPECT_EQ(result.feed.samples(), limit);
        if (c.lands && offered) {
            EXPECT_GT(result.feed.packets_in_place, 0u);
        } else {
            EXPECT_EQ(result.feed.packets_in_place, 0u);
        }
        // D0 of the counter rises at every odd sample: the first after the
        // 10 % before the trigger is one past them.
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, c.channels, c.triggered ? 1 : 0));
    }
    EXPECT_EQ(sr_vexlo_land_next_capture(nullptr, nullptr, 0), SR_ERR_ARG);
}

INSTANTIATE_TEST_SUITE_P(Cases, Landing,
                         ::testing::Values(LandingCase{"Pro16", Model::Pro, 16, 25 * MHz, false, true},
                                           LandingCase{"Pro8", Model::Pro, 8, 50 * MHz, false, true},
                                           LandingCase{"Lite8", Model::Lite, 8, 20 * MHz, false, true},
                                           LandingCase{"Pro4", Model::Pro, 4, 100 * MHz, false, false},
                                           LandingCase{"Pro16Triggered", Model::Pro, 16, 25 * MHz, true, true}),
                         [](const auto& info) { return info.param.name; });

struct TriggerCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
    SignalSpec signal;
    const char* channel;
    int match;
    std::uint64_t limit;
    std::uint64_t edge;  // stream sample of the first frame that shows the edge
    bool paced;
    std::uint64_t ratio = 10;  // percent of the capture before the edge
};

void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << c.name;
}

class TriggeredCapture : public EmulatedDriver, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggeredCapture, PutsTheCaptureRatioBeforeTheEdgeAndHoldsTheDepth) {
    const TriggerCase& c = GetParam();
    vexlo_emu::EmulatorConfig config;
    config.paced = c.paced;
    if (!c.paced) {
        // Unpaced, every read is filled at once, so a host that is busy
        // elsewhere for a moment leaves none waiting: a Lite would take
        // that for the end of the capture and stop.
        config.lite_stop_after = std::chrono::milliseconds(200);
    }
    config.keep_log = false;
    vexlo_emu::DeviceConfig device = device_of(c.model);
    device.signal = c.signal;
    open_one(device, config);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, c.limit), SR_OK);
    if (c.ratio != 10) {
        ASSERT_EQ(set_u64(sdi, SR_CONF_CAPTURE_RATIO, c.ratio), SR_OK);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CaptureOptions options;
        options.trigger = TriggerSpec{c.channel, c.match};
        const CaptureResult result = capture(*sigrok, sdi, options);
        ASSERT_EQ(result.start_status, SR_OK);
        ASSERT_FALSE(result.watchdog_fired);
        const Feed& feed = result.feed;
        const std::uint64_t pre = c.limit * c.ratio / 100;
        EXPECT_EQ(feed.triggers, 1);
        EXPECT_EQ(feed.ends, 1);
        EXPECT_FALSE(feed.packet_after_end);
        EXPECT_EQ(feed.trigger_sample, pre);
        EXPECT_EQ(feed.samples(), c.limit);
        EXPECT_TRUE(matches_signal(feed, c.signal, c.channels, c.edge - pre));
    }
}

SignalSpec square(unsigned line, std::uint64_t period) {
    return {.kind = vexlo_emu::SignalKind::Square, .line = line, .period = period};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggeredCapture,
    ::testing::Values(
        TriggerCase{"Pro16RisingD15", Model::Pro, 16, 25 * MHz, {}, "D15", SR_TRIGGER_RISING, 200000, 32768, true},
        TriggerCase{"Pro8FallingD7", Model::Pro, 8, 25 * MHz, {}, "D7", SR_TRIGGER_FALLING, 2000, 256, true},
        TriggerCase{"Pro8EdgeD6", Model::Pro, 8, 25 * MHz, {}, "D6", SR_TRIGGER_EDGE, 500, 64, true},
        TriggerCase{"Pro8EdgeD6At5", Model::Pro, 8, 5 * MHz, {}, "D6", SR_TRIGGER_EDGE, 500, 64, true},
        TriggerCase{"Pro16RisingD15Half", Model::Pro, 16, 25 * MHz, {}, "D15", SR_TRIGGER_RISING, 20000, 32768, true, 50},
        TriggerCase{"Pro8FallingD7NoneBefore", Model::Pro, 8, 25 * MHz, {}, "D7", SR_TRIGGER_FALLING, 2000, 256, true, 0},
        TriggerCase{"Lite4RisingD3AllBefore", Model::Lite, 4, 40 * MHz, square(3, 2000002), "D3", SR_TRIGGER_RISING,
                    300000, 1000001, true, 100},
        TriggerCase{"Lite8RisingD2Square", Model::Lite, 8, 20 * MHz, square(2, 1000002), "D2", SR_TRIGGER_RISING,
                    3000000, 500001, true},
        TriggerCase{"Lite4RisingD3Square", Model::Lite, 4, 40 * MHz, square(3, 2000002), "D3", SR_TRIGGER_RISING,
                    3000000, 1000001, true},
        TriggerCase{"Lite2RisingD1Square", Model::Lite, 2, 40 * MHz, square(1, 2000002), "D1", SR_TRIGGER_RISING,
                    3000000, 1000001, true},
        TriggerCase{"Pro4FallingD0Square", Model::Pro, 4, 50 * MHz, square(0, 2000006), "D0", SR_TRIGGER_FALLING,
                    3000000, 2000006, true},
        TriggerCase{"Pro16RisingUnpaced", Model::Pro, 16, 25 * MHz, square(9, 4000002), "D9", SR_TRIGGER_RISING,
                    8000000, 2000001, false},
        // D0 of the counter rises at every odd sample: the trigger is armed
        // only once the span before it was sampled, as a scope's is.
        TriggerCase{"Pro16RisingD0ArmedAfterTheSpan", Model::Pro, 16, 50 * MHz, {}, "D0", SR_TRIGGER_RISING, 100000,
                    10001, true},
        TriggerCase{"Lite8RisingD0ArmedAfterTheSpan", Model::Lite, 8, 20 * MHz, {}, "D0", SR_TRIGGER_RISING, 100000,
                    10001, true},
        TriggerCase{"Lite2RisingUnpaced", Model::Lite, 2, 80 * MHz, square(1, 4000002), "D1", SR_TRIGGER_RISING,
                    8000000, 2000001, false}),
    [](const auto& info) { return info.param.name; });

class StopAndFaults : public EmulatedDriver {};

TEST_F(StopAndFaults, ATriggerThatNeverFiresRunsUntilStopped) {
    vexlo_emu::DeviceConfig device = pro_device();
    device.signal = square(0, 1000);
    open_one(device);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 20 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 1000), SR_OK);
    CaptureOptions options;
    options.trigger = TriggerSpec{"D5", SR_TRIGGER_RISING};
    options.stop_after = std::chrono::milliseconds(500);
    const CaptureResult result = capture(*sigrok, sdi, options);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.logic_packets, 0u);
    EXPECT_EQ(result.feed.triggers, 0);
    EXPECT_EQ(result.feed.ends, 1);
}

TEST_F(StopAndFaults, ATriggerPendingOnAFastStreamKeepsMemoryBounded) {
    vexlo_emu::DeviceConfig device = pro_device();
    device.signal = square(0, 1000);
    vexlo_emu::EmulatorConfig config;
    config.paced = false;
    config.keep_log = false;
    open_one(device, config);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 200 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 10000000), SR_OK);
    CaptureOptions options;
    options.trigger = TriggerSpec{"D5", SR_TRIGGER_RISING};
    options.stop_after = std::chrono::seconds(10);
    const std::uint64_t before = peak_resident_reset();
    const CaptureResult result = capture(*sigrok, sdi, options);
    const std::uint64_t peak = peak_resident();
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.logic_packets, 0u);
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_GE(log->count_prefix(SR_LOG_DBG, "Trigger search behind the stream: dropped "), 1u);
    // The search keeps up with a fraction of the unpaced stream: without a
    // bound, the backlog grows by gigabytes in these ten seconds. What is
    // kept depends on how long the search is held up at a time, not on
    // how long the trigger is pending.
    std::printf("peak resident memory with a trigger pending for 10 s: %.0f MiB (%.0f MiB before)\n",
                peak / 1048576.0, before / 1048576.0);
    EXPECT_LT(peak, before + (512u << 20));
}

struct StreamCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class ContinuousCapture : public EmulatedDriver, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ContinuousCapture, WithoutASampleLimitStreamsUntilStopped) {
    const StreamCase& c = GetParam();
    open_one(device_of(c.model));
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    CaptureOptions options;
    options.stop_after = std::chrono::milliseconds(700);
    log->clear();
    const CaptureResult result = capture(*sigrok, sdi, options);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.ends, 1);
    // Paced at the sample rate: at least the first 0.3 s have arrived.
    EXPECT_GT(result.feed.samples(), c.rate * 3 / 10);
    EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, c.channels, 0));
    EXPECT_EQ(loud_lines(*log), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ContinuousCapture,
                         ::testing::Values(StreamCase{"Pro16At5", Model::Pro, 16, 5 * MHz},
                                           StreamCase{"Lite2At1", Model::Lite, 2, 1 * MHz}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EmulatedDriver, ARateAboveTheChannelCountsLimitFailsTheStartUntilChannelsAreDisabled) {
    open_one(pro_device());
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 400 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000), SR_OK);
    emulator->clear_transfer_log();
    log->clear();
    EXPECT_EQ(capture(*sigrok, sdi).start_status, SR_ERR_ARG);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Sampling at 400 MHz takes at most 8 channels, not 16: disable D8 and above."),
              1u);
    EXPECT_TRUE(control_log().empty());

    for (int i = 8; i < 16; ++i) {
        ASSERT_EQ(sr_dev_channel_enable(find_channel(sdi, "D" + std::to_string(i)), FALSE), SR_OK);
    }
    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.unitsize, 1u);
    EXPECT_EQ(result.feed.samples(), 100000u);
    EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, 8, 0));
}

class StopMidStream : public EmulatedDriver, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StopMidStream, DeliversWhatWasQueuedInWholeSamplesThenStopsTheDevice) {
    const StreamCase& c = GetParam();
    open_one(device_of(c.model));
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 2000000000), SR_OK);
    // Stopped by libsigrok once enough has arrived, and from outside while
    // transfers are in flight.
    for (const bool from_feed : {true, false}) {
        SCOPED_TRACE(from_feed ? "stopped from the feed" : "stopped from another thread");
        emulator->clear_transfer_log();
        CaptureOptions options;
        if (from_feed) {
            options.stop_after_bytes = 10000000;
        } else {
            options.stop_after = std::chrono::milliseconds(300);
        }
        const CaptureResult result = capture(*sigrok, sdi, options);
        ASSERT_EQ(result.start_status, SR_OK);
        EXPECT_FALSE(result.watchdog_fired);
        EXPECT_GT(result.feed.samples(), 0u);
        EXPECT_EQ(result.feed.data.size() % result.feed.unitsize, 0u);
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, c.channels, 0));
        EXPECT_EQ(result.feed.ends, 1);
        EXPECT_FALSE(result.feed.packet_after_end);
        if (c.model == Model::Pro) {
            const auto lines = control_log();
            const auto run = std::find(lines.begin(), lines.end(), out_word(1, 4, 1));
            ASSERT_NE(run, lines.end());
            EXPECT_GE(std::count(run, lines.end(), out_word(1, 4, 0)), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopMidStream,
                         ::testing::Values(StreamCase{"Pro16", Model::Pro, 16, 25 * MHz},
                                           StreamCase{"Pro4", Model::Pro, 4, 25 * MHz},
                                           StreamCase{"Lite2", Model::Lite, 2, 40 * MHz}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EmulatedDriver, LiteCapturesBackToBackHoldTheirOwnConfiguration) {
    open_one(lite_device());
    struct Run {
        std::int32_t channels;
        std::uint64_t rate;
    };
    // Each capture starts right after the one before, while the Lite may
    // still stream the earlier run's data.
    for (const Run& run : {Run{8, 40 * MHz}, Run{2, 40 * MHz}, Run{4, 20 * MHz}, Run{8, 40 * MHz}}) {
        SCOPED_TRACE(run.channels);
        ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, run.channels), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, run.rate), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 3000000), SR_OK);
        const CaptureResult result = capture(*sigrok, sdi);
        ASSERT_EQ(result.start_status, SR_OK);
        EXPECT_EQ(result.feed.samples(), 3000000u);
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, run.channels, 0));
    }
    // A drain after a run finds how long the Lite samples once no read
    // waits, from what it held; the next one waits about that long. On a
    // busy machine a drain may still find it sampling, and what was learned
    // is then dropped for good, so not every drain learns.
    const auto learned = log->count_prefix(SR_LOG_DBG, "The Lite stops within ");
    EXPECT_GE(learned, 1u);
    EXPECT_LE(learned, 3u);
}

TEST_F(EmulatedDriver, ALiteThatTakesLongerToStopThanTheFirstWaitStillStartsOnItsOwnRun) {
    vexlo_emu::EmulatorConfig config;
    config.lite_stop_after = std::chrono::milliseconds(45);
    open_one(lite_device(), config);
    for (const std::int32_t channels : {8, 2, 8}) {
        SCOPED_TRACE(channels);
        ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, channels), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 40 * MHz), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000), SR_OK);
        const CaptureResult result = capture(*sigrok, sdi);
        ASSERT_EQ(result.start_status, SR_OK);
        EXPECT_EQ(result.feed.samples(), 100000u);
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, channels, 0));
    }
    // Found still streaming after the first wait, it is not timed by the
    // second: that one may be far longer than it needs.
    EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "The Lite stops within "), 0u);
}

TEST_F(EmulatedDriver, ALiteThatStopsLaterThanItsFullFifoSaysWaitsLongerOnceItMissed) {
    // At 40 MHz the Lite's FIFO is full after about 26 ms, well before it
    // stops: what it holds then says less than the time it sampled.
    vexlo_emu::EmulatorConfig config;
    config.lite_stop_after = std::chrono::milliseconds(45);
    open_one(lite_device(), config);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 40 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000), SR_OK);
    std::vector<std::size_t> misses;
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const CaptureResult result = capture(*sigrok, sdi);
        ASSERT_EQ(result.start_status, SR_OK);
        EXPECT_EQ(result.feed.samples(), 100000u);
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, 8, 0));
        misses.push_back(log->count_prefix(SR_LOG_DBG, "The Lite still sampled "));
        // Stopped long before the next drain, it is timed by that drain.
        if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    EXPECT_GE(log->count_prefix(SR_LOG_DBG, "The Lite stops within "), 1u);
    // Each miss makes the margin larger, and the last drains wait long enough.
    EXPECT_GE(misses.back(), 1u);
    EXPECT_EQ(misses.back(), misses[misses.size() - 3]);
}

TEST_F(EmulatedDriver, AProCaptureAfterAStoppedOneSkipsWhatTheDeviceStillHeld) {
    // Unpaced, the Pro's FIFO is full when the stop reaches it; under a
    // small usbfs limit what it keeps takes many reads to empty.
    vexlo_emu::EmulatorConfig config;
    config.paced = false;
    config.usbfs_limit = 1024 * 1024;
    open_one(pro_device(), config);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 25 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 2000000000), SR_OK);
    CaptureOptions options;
    options.stop_after_bytes = 10000000;
    const CaptureResult stopped = capture(*sigrok, sdi, options);
    ASSERT_EQ(stopped.start_status, SR_OK);
    EXPECT_TRUE(matches_signal(stopped.feed, SignalSpec{}, 16, 0));

    emulator->clear_transfer_log();
    log->clear();
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000), SR_OK);
    const CaptureResult next = capture(*sigrok, sdi);
    ASSERT_EQ(next.start_status, SR_OK);
    EXPECT_EQ(next.feed.samples(), 100000u);
    EXPECT_TRUE(matches_signal(next.feed, SignalSpec{}, 16, 0));

    // Emptied by reading it, not by a reset: the reads behind the stop take
    // what it kept (it ends with no short packet), and the run request
    // comes first.
    EXPECT_EQ(log->count(SR_LOG_DBG, "Cleared EP: 0x81"), 1u);
    const auto lines = control_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), out_word(1, 4, 1));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), out_word(1, 4, 2)), 0);
}

struct LimitCase {
    const char* name;
    Model model;
    std::uint64_t usbfs_limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class EveryRateUnderTheUsbfsLimit : public EmulatedDriver, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EveryRateUnderTheUsbfsLimit, EachCaptureHoldsExactlyItsSamples) {
    const LimitCase& c = GetParam();
    vexlo_emu::EmulatorConfig config;
    config.usbfs_limit = c.usbfs_limit;
    config.keep_log = false;
    open_one(device_of(c.model), config);
    const auto channel_counts = c.model == Model::Pro ? std::vector<std::int32_t>{4, 8, 16}
                                                      : std::vector<std::int32_t>{2, 4, 8};
    for (const std::int32_t channels : channel_counts) {
        ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, channels), SR_OK);
        for (const std::uint64_t rate : list_samplerates(sdi)) {
            if (rate * channels > (c.model == Model::Pro ? 3200 : 320) * MHz) {
                continue;
            }
            SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate / MHz) + " MHz");
            ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, rate), SR_OK);
            // 40 ms of sampling, and never under 100 000 samples.
            const std::uint64_t samples = std::max<std::uint64_t>(rate / 25, 100000);
            ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, samples), SR_OK);
            log->clear();
            const CaptureResult result = capture(*sigrok, sdi);
            ASSERT_EQ(result.start_status, SR_OK);
            EXPECT_FALSE(result.watchdog_fired);
            // Above 100 MB/s a host that falls behind under a small usbfs
            // limit may leave the FIFO to overflow: the capture is then
            // refused, never handed on with a gap.
            const bool refused = log->count_prefix(SR_LOG_ERR, "Capture refused: ") > 0;
            EXPECT_TRUE(!refused || rate * channels / 8 > 100 * MHz);
            if (!refused) {
                EXPECT_EQ(result.feed.samples(), samples);
            }
            EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, channels, 0));
            EXPECT_EQ(log->count(SR_LOG_DBG, "Failed to submit transfer: LIBUSB_ERROR_NO_MEM"), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryRateUnderTheUsbfsLimit,
                         ::testing::Values(LimitCase{"Pro16MiB", Model::Pro, 16 << 20},
                                           LimitCase{"Pro4MiB", Model::Pro, 4 << 20},
                                           LimitCase{"Lite16MiB", Model::Lite, 16 << 20},
                                           LimitCase{"Lite4MiB", Model::Lite, 4 << 20}),
                         [](const auto& info) { return info.param.name; });

struct FaultCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t rate;
    vexlo_emu::Faults faults;
    std::optional<double> link_rate_mbps;
    bool device_stays;
    const char* cause;  // the error line that says why the capture ended
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultedCapture : public EmulatedDriver, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultedCapture, EndsCleanlyAndTheNextCaptureWorks) {
    const FaultCase& c = GetParam();
    vexlo_emu::EmulatorConfig config;
    config.link_rate_mbps = c.link_rate_mbps;
    config.keep_log = false;
    vexlo_emu::DeviceConfig device = device_of(c.model);
    device.faults = c.faults;
    open_one(device, config);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000000), SR_OK);

    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_FALSE(result.feed.packet_after_end);
    EXPECT_LT(result.feed.samples(), 100000000u);
    EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, c.channels, 0));
    EXPECT_EQ(log->count_prefix(SR_LOG_ERR, c.cause), 1u);
    EXPECT_EQ(log->count_prefix(SR_LOG_ERR, "Capture failed: "), 1u);

    if (c.device_stays) {
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 5 * MHz), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 500000), SR_OK);
        const CaptureResult again = capture(*sigrok, sdi);
        ASSERT_EQ(again.start_status, SR_OK);
        EXPECT_EQ(again.feed.samples(), 500000u);
        EXPECT_TRUE(matches_signal(again.feed, SignalSpec{}, c.channels, 0));
    } else {
        log->clear();
        EXPECT_EQ(sr_dev_close(sdi), SR_OK);
        EXPECT_EQ(log->count(SR_LOG_ERR, "Device has been disconnected."), 1u);
        // Found by the scan, gone before the next open.
        const std::size_t threads = thread_count();
        EXPECT_NE(sr_dev_open(sdi), SR_OK);
        EXPECT_EQ(thread_count(), threads);
    }
}

vexlo_emu::Faults stall_after(std::uint64_t bytes) {
    vexlo_emu::Faults faults;
    faults.stall_after_bytes = bytes;
    return faults;
}

vexlo_emu::Faults unplug_after(std::uint64_t bytes) {
    vexlo_emu::Faults faults;
    faults.unplug_after_bytes = bytes;
    return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultedCapture,
    ::testing::Values(FaultCase{"ProStall", Model::Pro, 16, 50 * MHz, stall_after(10000000), std::nullopt, true,
                                "Bulk transfer failed: LIBUSB_TRANSFER_STALL."},
                      FaultCase{"ProStallAtOnce", Model::Pro, 16, 50 * MHz, stall_after(0), std::nullopt, true,
                                "Bulk transfer failed: LIBUSB_TRANSFER_STALL."},
                      FaultCase{"LiteStall", Model::Lite, 8, 40 * MHz, stall_after(3000000), std::nullopt, true,
                                "Bulk transfer failed: LIBUSB_TRANSFER_STALL."},
                      FaultCase{"ProUnplug", Model::Pro, 16, 50 * MHz, unplug_after(10000000), std::nullopt, false,
                                "Bulk transfer failed: "},
                      FaultCase{"LiteUnplug", Model::Lite, 8, 40 * MHz, unplug_after(3000000), std::nullopt, false,
                                "Bulk transfer failed: "},
                      // Slow enough for a host many times slower, as under valgrind.
                      FaultCase{"ProUnplugSlowly", Model::Pro, 16, 5 * MHz, unplug_after(2000000), std::nullopt,
                                false, "Bulk transfer failed: "},
                      // A link slower than the samples is found out before the FIFO can overflow.
                      FaultCase{"ProSlowLink", Model::Pro, 16, 200 * MHz, {}, 100.0, true,
                                "Capture refused: the link moved "},
                      FaultCase{"LiteSlowLink", Model::Lite, 8, 40 * MHz, {}, 10.0, true,
                                "Capture refused: the link moved "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace driver_test
