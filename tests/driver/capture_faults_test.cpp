// Captures against analyzers and a bus at their unkindest: a FIFO that keeps
// what an earlier run sampled, refused submissions, a stop that completes
// late, blocks the device will not take, and a stop while nothing arrives.
// Each asserts what the front end receives and is told.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulated_driver.h"
#include "feed_check.h"
#include "vexlo_emu/signal.h"
#include "vexlo_emu/wire.h"

namespace driver_test {
namespace {

using vexlo_emu::LogEntry;
using vexlo_emu::Model;
using vexlo_emu::SignalSpec;
using namespace vexlo_emu::wire;

constexpr std::uint64_t MHz = 1000000;

std::vector<std::string> errors(const LogCapture& log) {
    return lines_at(log, SR_LOG_ERR);
}

// A Pro's write of this word to its control register.
bool is_ctrl_write(const LogEntry& e, std::uint8_t word) {
    return e.kind == LogEntry::Kind::Control && e.request_type == kVendorWriteType && e.request == kProWriteRequest &&
           e.value == kRegCtrl && e.data == std::vector<std::uint8_t>{word, 0, 0, 0};
}

bool is_run(const LogEntry& e) {
    const bool lite_run = e.kind == LogEntry::Kind::Control && e.request == kLiteRunRequest;
    return lite_run || is_ctrl_write(e, kCtrlRun);
}

bool is_stop(const LogEntry& e) {
    return is_ctrl_write(e, kCtrlStop);
}

class CaptureFaults : public EmulatedDriver {
protected:
    // Analyzers and libsigrok afresh, as for another process.
    void reopen(vexlo_emu::DeviceConfig device) {
        TearDown();
        devices_found.clear();
        sdi = nullptr;
        open_one(std::move(device));
    }

    void configure(std::int32_t channels, std::uint64_t rate, std::uint64_t limit) {
        ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, channels), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, rate), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, limit), SR_OK);
    }

    void expect_whole(const CaptureResult& result, std::int32_t channels, std::uint64_t limit) {
        EXPECT_EQ(result.start_status, SR_OK);
        EXPECT_FALSE(result.watchdog_fired);
        EXPECT_EQ(result.feed.ends, 1);
        EXPECT_EQ(result.feed.samples(), limit);
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, channels));
    }

    // The device's control transfers in order, each with its count (from 1)
    // among them and among the vendor requests at the control register, as
    // the faults count them.
    struct Control {
        LogEntry entry;
        unsigned on_endpoint;
        unsigned at_ctrl;
    };
    std::vector<Control> controls() const {
        std::vector<Control> found;
        unsigned on_endpoint = 0;
        unsigned at_ctrl = 0;
        for (const LogEntry& e : emulator->transfer_log()) {
            if (e.device == 0 && e.kind == LogEntry::Kind::Control) {
                const bool vendor = e.request_type == kVendorWriteType || e.request_type == kVendorReadType;
                at_ctrl += vendor && e.value == kRegCtrl;
                found.push_back({e, ++on_endpoint, at_ctrl});
            }
        }
        return found;
    }
};

// A Lite that still streams when the next start has waited as long as it
// will, so that its FIFO still holds what the earlier run sampled when the
// new run is asked for: sampling on while no read waits until its FIFO
// fills, which takes seconds at a low rate, or stopping only long after its
// last read.
struct HeldCase {
    const char* name;
    std::optional<std::chrono::milliseconds> lite_stop_after;
    std::int32_t channels;
    std::uint64_t rate;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class LiteStillHolding : public CaptureFaults, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(LiteStillHolding, TheNextCaptureIsItsOwnRunsSamplesOrRefused) {
    const HeldCase& c = GetParam();
    constexpr std::uint64_t limit = 100000;
    vexlo_emu::EmulatorConfig config;
    config.lite_stop_after = c.lite_stop_after;
    open_one(lite_device(), config);
    configure(c.channels, c.rate, limit);
    expect_whole(capture(*sigrok, sdi), c.channels, limit);

    log->clear();
    const CaptureResult next = capture(*sigrok, sdi);
    EXPECT_FALSE(next.watchdog_fired);
    EXPECT_TRUE(matches_signal(next.feed, SignalSpec{}, c.channels)) << "an earlier run's samples";
    if (next.start_status != SR_OK || next.feed.samples() < limit) {
        EXPECT_FALSE(errors(*log).empty()) << "a capture refused says why";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiteStillHolding,
                         ::testing::Values(HeldCase{"FillingItsFifoSlowly", std::nullopt, 2, 1 * MHz},
                                           HeldCase{"StoppingLongAfterItsLastRead", std::chrono::seconds(3), 8,
                                                    1 * MHz}),
                         [](const auto& info) { return std::string(info.param.name); });

// A usbfs limit this small leaves transfers of under a millisecond's data
// each, at a rate that the host keeps up with when it is not loaded; the
// capture takes seconds. A host loaded by other work may fall behind the
// stream: the capture is then refused as one whose FIFO may have
// overflowed, and for no other reason.
TEST_F(CaptureFaults, ALongCaptureInTransfersOfUnderAMillisecondArrivesWhole) {
    constexpr std::uint64_t limit = 40000000;
    vexlo_emu::EmulatorConfig config;
    config.usbfs_limit = 100000;
    // Nothing is lost to a host that is busy elsewhere for a moment.
    config.fifo_overflow = vexlo_emu::FifoOverflow::Pause;
    config.keep_log = false;
    open_one(pro_device(), config);
    configure(16, 20 * MHz, limit);
    const CaptureResult result = capture(*sigrok, sdi);
    if (log->count_prefix(SR_LOG_ERR, "Capture refused: the link moved ") == 1) {
        EXPECT_EQ(errors(*log).size(), 2u) << "refused, and said so, for nothing else";
        EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, 16));
        return;
    }
    expect_whole(result, 16, limit);
    EXPECT_EQ(errors(*log), std::vector<std::string>{});
}

class RefusedRun : public CaptureFaults, public ::testing::WithParamInterface<Model> {};

// The run goes out after the first data transfers: when its submission is
// refused, those are in flight. The capture ends empty, saying why, once
// they are back, and the next one is whole.
TEST_P(RefusedRun, EndsItsCaptureEmptyAndTheNextCaptureIsWhole) {
    constexpr std::uint64_t limit = 200000;
    constexpr std::int32_t channels = 8;
    vexlo_emu::DeviceConfig device = device_of(GetParam());
    // Where the run's submission falls, from the same capture without the fault.
    open_one(device);
    configure(channels, 20 * MHz, limit);
    expect_whole(capture(*sigrok, sdi), channels, limit);
    const auto probed = controls();
    const auto run = std::ranges::find_if(probed, [](const Control& c) { return is_run(c.entry); });
    ASSERT_NE(run, probed.end());

    ASSERT_TRUE(device.faults.add("submit-fail:0:" + std::to_string(run->on_endpoint)).ok());
    reopen(device);
    configure(channels, 20 * MHz, limit);
    log->clear();
    const CaptureResult refused = capture(*sigrok, sdi);
    EXPECT_EQ(refused.start_status, SR_OK);
    EXPECT_FALSE(refused.watchdog_fired);
    EXPECT_EQ(refused.feed.ends, 1);
    EXPECT_EQ(refused.feed.samples(), 0u);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_RUN`"), 1u);
    const auto faulted = controls();
    ASSERT_GE(faulted.size(), run->on_endpoint);
    const LogEntry& hit = faulted[run->on_endpoint - 1].entry;
    EXPECT_TRUE(hit.request == run->entry.request && hit.value == run->entry.value && hit.status == -EIO)
        << "the fault missed the run";

    expect_whole(capture(*sigrok, sdi), channels, limit);
}

INSTANTIATE_TEST_SUITE_P(Models, RefusedRun, ::testing::Values(Model::Pro, Model::Lite),
                         [](const auto& info) { return std::string(info.param == Model::Pro ? "Pro" : "Lite"); });

// Two submissions refused in a row, some way into a capture: a completion's
// resubmission and the next one. The session still ends by itself, and a
// capture that did not get all its samples is reported failed.
TEST_F(CaptureFaults, TwoRefusedResubmissionsDoNotLoseTheCapturesEnd) {
    constexpr std::uint64_t limit = 50000000;
    vexlo_emu::DeviceConfig device = pro_device();
    ASSERT_TRUE(device.faults.add("submit-fail:0x81:12:2").ok());
    open_one(device);
    configure(16, 25 * MHz, limit);
    log->clear();
    CaptureOptions options;
    // Not a speed: the capture takes 2 s, and may end sooner.
    options.watchdog = std::chrono::seconds(20);
    const CaptureResult result = capture(*sigrok, sdi, options);
    EXPECT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired) << "the session did not end by itself";
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_TRUE(matches_signal(result.feed, SignalSpec{}, 16));
    if (result.feed.samples() < limit) {
        EXPECT_FALSE(errors(*log).empty()) << "a capture that ended short says why";
    }
}

// The stop that ends a Pro run completes 3 s late, after the next start has
// waited as long as it waits for it. It did not fail.
TEST_F(CaptureFaults, AStopThatCompletesLateIsNotAFailedOne) {
    constexpr std::uint64_t limit = 200000;
    vexlo_emu::DeviceConfig device = pro_device();
    open_one(device);
    configure(16, 20 * MHz, limit);
    expect_whole(capture(*sigrok, sdi), 16, limit);
    // The stop goes out as the capture goes to its front end.
    control_log_with_end();
    const auto probed = controls();
    const auto run = std::ranges::find_if(probed, [](const Control& c) { return is_run(c.entry); });
    const auto stop = std::find_if(run, probed.end(), [](const Control& c) { return is_stop(c.entry); });
    ASSERT_NE(stop, probed.end()) << "no stop after the run";

    ASSERT_TRUE(device.faults.add("control-delay:4:3000:" + std::to_string(stop->at_ctrl)).ok());
    reopen(device);
    configure(16, 20 * MHz, limit);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expect_whole(capture(*sigrok, sdi), 16, limit);
    }
    EXPECT_EQ(errors(*log), std::vector<std::string>{});
}

struct PatternCase {
    const char* name;
    const char* fault;
    const char* pattern;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedPattern : public CaptureFaults, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(RefusedPattern, IsAnErrorToTheFrontEnd) {
    const PatternCase& c = GetParam();
    vexlo_emu::DeviceConfig device = pro_device();
    ASSERT_TRUE(device.faults.add(c.fault).ok());
    open_one(device);
    EXPECT_NE(set_string(sdi, SR_CONF_PATTERN_MODE, c.pattern), SR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPattern,
    ::testing::Values(PatternCase{"ReadsBackWrong", "aux-wrong:5", "Emulation"},
                      PatternCase{"DataRequestsStall", "control-fail:16", "USB connection test"}),
    [](const auto& info) { return std::string(info.param.name); });

std::size_t bulk_entries(const std::vector<LogEntry>& log) {
    return static_cast<std::size_t>(
        std::ranges::count_if(log, [](const LogEntry& e) { return e.kind == LogEntry::Kind::Bulk; }));
}

// A trigger that cannot fire in the test's time, on a Lite at 1 MHz whose
// transfers each take tens of milliseconds to fill: the stop comes right
// after one of them completed, and must not wait for the next.
TEST_F(CaptureFaults, AStopEndsACaptureWaitingForItsTriggerAtOnce) {
    vexlo_emu::DeviceConfig device = lite_device();
    device.signal = SignalSpec{.kind = vexlo_emu::SignalKind::Square, .line = 0, .period = vexlo_emu::kMaxSquarePeriod};
    open_one(device);
    configure(8, 1 * MHz, 100000);
    CaptureOptions options;
    options.trigger = TriggerSpec{"D0", SR_TRIGGER_RISING};
    options.stop_after = std::chrono::milliseconds(300);
    std::atomic<std::size_t> logged_at_stop{0};
    options.before_stop = [&] {
        const std::size_t before = bulk_entries(emulator->transfer_log());
        for (int i = 0; i < 1000 && bulk_entries(emulator->transfer_log()) == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        logged_at_stop = emulator->transfer_log().size();
    };
    const CaptureResult result = capture(*sigrok, sdi, options);
    EXPECT_EQ(result.start_status, SR_OK);
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_EQ(result.feed.triggers, 0);
    ASSERT_GT(logged_at_stop.load(), 0u);
    // Every transfer in flight at the stop came back cancelled, none filled.
    const auto log_after = emulator->transfer_log();
    for (std::size_t i = logged_at_stop; i < log_after.size(); ++i) {
        if (log_after[i].kind == LogEntry::Kind::Bulk) {
            EXPECT_NE(log_after[i].status, 0) << "a transfer of " << log_after[i].size << " bytes completed first";
        }
    }
}

// Settings made while a capture runs are for the next one: this capture
// goes on as it started, with its channels as wide as they were.
TEST_F(CaptureFaults, ASettingMadeWhileACaptureRunsAppliesToTheNext) {
    open_one(pro_device());
    // No sample limit: the capture streams until it is stopped.
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 5 * MHz), SR_OK);
    CaptureOptions options;
    options.stop_after = std::chrono::milliseconds(300);
    options.before_stop = [this] {
        ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 8), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 20 * MHz), SR_OK);
        // Data keeps coming before the stop is asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const CaptureResult running = capture(*sigrok, sdi, options);
    EXPECT_EQ(running.start_status, SR_OK);
    EXPECT_FALSE(running.feed.unitsize_changed);
    EXPECT_EQ(running.feed.unitsize, 2u);
    EXPECT_GT(running.feed.samples(), 5 * MHz / 10);
    EXPECT_TRUE(matches_signal(running.feed, SignalSpec{}, 16));

    log->clear();
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 100000), SR_OK);
    expect_whole(capture(*sigrok, sdi), 8, 100000);
    EXPECT_EQ(log->count(SR_LOG_INFO, "Need 100000x 8ch@20MHz in 5ms."), 1u);
}

// libsigrok counts the span before a trigger in an int of bytes: a longer
// one is bounded, and said so, rather than wrapped.
TEST_F(CaptureFaults, APreTriggerSpanBeyondWhatLibsigrokCountsIsBounded) {
    open_one(pro_device());
    configure(16, 5 * MHz, 3000000000);
    ASSERT_EQ(sr_vexlo_pre_trigger_next_capture(sdi, 3000000000), SR_OK);
    CaptureOptions options;
    options.trigger = TriggerSpec{"D0", SR_TRIGGER_RISING};
    options.stop_after = std::chrono::milliseconds(200);
    log->clear();
    const CaptureResult result = capture(*sigrok, sdi, options);
    EXPECT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_EQ(log->count(SR_LOG_WARN, "Keeping 536870911 samples before the trigger, not 3000000000: no more "
                                      "fit the trigger's span."),
              1u);
    EXPECT_EQ(sr_vexlo_pre_trigger_next_capture(nullptr, 0), SR_ERR_ARG);
}

}  // namespace
}  // namespace driver_test
