// The vendor requests the driver sends, transfer by transfer, as the
// emulated analyzers log them.

#include <functional>

#include "emulated_driver.h"

namespace driver_test {
namespace {

using vexlo_emu::Model;

// Rates are passed in hertz throughout, so 200 * MHz is 200000000 and 25 * MHz is 25000000.
constexpr std::uint64_t MHz = 1000000;

// Expected log of one aux block exchange, in order. The block number is written at 12 to select
// it, then 12 (the header) and 16 (the data) are read with any content. The value is written at 16
// and read back, and the read-back must equal it. The five requests match the failures listed in
// AFailingAuxRequestFailsTheStart.
std::vector<std::string> aux_word_exchange(std::uint32_t block, std::uint32_t value) {
    return {out_word(1, 12, block), in_any(12), in_any(16), out_word(1, 16, value), in_word(16, value)};
}

// Packs a clock-block word with the index in the low 16 bits and the base in MHz in the high 16.
// For example, index 1 with base 800 gives 1 | (800 << 16) = 0x03200001. An index above 65535
// would run into the base bits.
std::uint32_t clock_word(std::uint32_t index, std::uint32_t base_mhz) {
    return index | (base_mhz << 16);
}

// The clock block: bases that do not divide the rate are skipped by
// writing the next index; fit is the index and base that do.
std::vector<std::string> clock_exchange(const std::vector<std::uint16_t>& skipped,
                                        std::pair<std::uint16_t, std::uint16_t> fit, std::uint32_t divider) {
    // The block-2 selection comes first, followed by three reads of any content at 12, 16 and 20,
    // before any clock word is written.
    std::vector<std::string> lines = {out_word(1, 12, 2), in_any(12), in_any(16), in_any(20)};
    // Each skipped base costs one write at 16 and two reads. The written index is the base's
    // position plus one, so skipped {500} yields clock_word(1, 500).
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        const std::vector<std::string> skip = {out_word(1, 16, clock_word(i + 1, skipped[i])), in_any(16),
                                               in_any(20)};
        lines.insert(lines.end(), skip.begin(), skip.end());
    }
    // The fitting word and the divider are both written before either is read back, and both
    // read-backs must match exactly.
    const std::uint32_t word = clock_word(fit.first, fit.second);
    const std::vector<std::string> tail = {out_word(1, 16, word), out_word(1, 20, divider), in_word(16, word),
                                           in_word(20, divider)};
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

// Appends in place. Used to chain block exchanges into the log of a whole run.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// One Pro run: the emulated base clocks, the settings applied, and the words the driver must send
// for them. In every listed case, divider is the fit base over the rate minus one (800/200 − 1 =
// 3, 800/25 − 1 = 31). The mask has one bit per channel (16 gives 0xFFFF, 4 gives 0xF).
struct ProRunCase {
    const char* name;
    std::int32_t channels;
    std::uint64_t rate;
    std::array<std::uint16_t, 2> bases;
    std::pair<double, double> thresholds;
    std::uint32_t mask;
    std::vector<std::uint16_t> skipped;
    std::pair<std::uint16_t, std::uint16_t> fit;
    std::uint32_t divider;
    // Expected value of the block-3 word for the thresholds. It is taken as given per case and not
    // derived here.
    std::uint32_t vref;
};

// Prints only the name, so failure output matches the test-name suffix chosen in the
// instantiation.
void PrintTo(const ProRunCase& c, std::ostream* os) {
    *os << c.name;
}

class ProRun : public EmulatedDriver, public ::testing::WithParamInterface<ProRunCase> {};

TEST_P(ProRun, SendsTheRunSequenceByteForByte) {
    const ProRunCase& c = GetParam();
    vexlo_emu::DeviceConfig device = pro_device();
    device.base_clocks_mhz = c.bases;
    open_one(device);
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_thresholds(sdi, c.thresholds.first, c.thresholds.second), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
    // Both logs are cleared after configuring, so the comparison sees only the capture's requests
    // and debug lines.
    emulator->clear_transfer_log();
    log->clear();

    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.ends, 1);

    // Reset when it was opened, the device holds nothing to empty first.
    std::vector<std::string> expected;
    // Order expected: channel block, clock block, threshold block, then the run word 1 at address
    // 4.
    append(expected, aux_word_exchange(1, c.mask));
    append(expected, clock_exchange(c.skipped, c.fit, c.divider));
    append(expected, aux_word_exchange(3, c.vref));
    expected.push_back(out_word(1, 4, 1));

    auto actual = control_log_with_end();
    // At least one line must follow the expected prefix, because the end of the capture sends a
    // stop.
    ASSERT_GT(actual.size(), expected.size());
    // Everything past the prefix is split off. Each of those lines must be the stop word 0 at
    // address 4, however many there are.
    const std::vector<std::string> stops(actual.begin() + expected.size(), actual.end());
    // Truncated so that lines_match compares only the setup and the run.
    actual.resize(expected.size());
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    for (const auto& line : stops) {
        EXPECT_EQ(line, out_word(1, 4, 0));
    }
    // Each configure step must log its success exactly once per run.
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure sample channel."), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure vref."), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure samplerate."), 1u);
}

// In BaseFallbackToIndex1 the bases are {500, 800}. 500 does not divide 200 MHz, so the driver
// writes index 1 with 500 as the skip, and then index 1 with 800 fits. The other cases fit base
// 800 at index 0 with nothing skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProRun,
    ::testing::Values(
        ProRunCase{"Channels16At200", 16, 200 * MHz, {800, 500}, {1.7, 1.7}, 0xFFFF, {}, {0, 800}, 3, 261},
        ProRunCase{"Channels4At25", 4, 25 * MHz, {800, 500}, {1.7, 1.7}, 0xF, {}, {0, 800}, 31, 261},
        ProRunCase{"BaseFallbackToIndex1", 16, 200 * MHz, {500, 800}, {1.7, 1.7}, 0xFFFF, {500}, {1, 800}, 3, 261},
        ProRunCase{"MidThresholds", 8, 100 * MHz, {800, 500}, {3.0, 3.0}, 0xFF, {}, {0, 800}, 7, 461},
        ProRunCase{"HighThresholds", 16, 50 * MHz, {800, 500}, {6.0, 6.0}, 0xFFFF, {}, {0, 800}, 15, 922}),
    [](const auto& info) { return info.param.name; });

// Captures one after another on the same Pro: each sends only the blocks
// whose value changed since the one before; a reset makes it send all.
TEST_F(EmulatedDriver, AProRunSendsOnlyWhatTheDeviceDoesNotHoldYet) {
    // The defaults (16 channels, 1.7 V) plus 25 MHz give the full set used below: mask 0xFFFF,
    // divider 31 off base 800, and block 3 with 261.
    open_one(pro_device());
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 25 * MHz), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
    std::vector<std::string> everything = aux_word_exchange(1, 0xFFFF);
    append(everything, clock_exchange({}, {0, 800}, 31));
    append(everything, aux_word_exchange(3, 261));

    // One capture: change alters settings, and blocks is what must precede the run and stop words.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> blocks;
    };
    // "unchanged" shows that a repeated capture sends no block at all. "back" restores every
    // value, so all three blocks go out again even though each value was sent earlier.
    const std::vector<Step> steps = {
        {"first", [] {}, everything},
        {"unchanged", [] {}, {}},
        {"channels", [&] { ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 8), SR_OK); },
         aux_word_exchange(1, 0xFF)},
        {"rate", [&] { ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 50 * MHz), SR_OK); },
         clock_exchange({}, {0, 800}, 15)},
        {"thresholds", [&] { ASSERT_EQ(set_thresholds(sdi, 3.0, 3.0), SR_OK); }, aux_word_exchange(3, 461)},
        {"back", [&] {
             ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 16), SR_OK);
             ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 25 * MHz), SR_OK);
             ASSERT_EQ(set_thresholds(sdi, 1.7, 1.7), SR_OK);
         },
         everything},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The change runs before the transfer log is cleared, so any request it makes is not
        // compared.
        step.change();
        emulator->clear_transfer_log();
        const CaptureResult result = capture(*sigrok, sdi);
        ASSERT_EQ(result.start_status, SR_OK);
        EXPECT_EQ(result.feed.samples(), 4096u);
        std::vector<std::string> expected = step.blocks;
        // Unlike ProRun, exactly one stop word must follow the run word here.
        expected.push_back(out_word(1, 4, 1));
        expected.push_back(out_word(1, 4, 0));
        const auto actual = control_log_with_end();
        EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    }

    // Back to normal sampling resets the device, which undoes its setup.
    ASSERT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Normal"), SR_OK);
    emulator->clear_transfer_log();
    // The reset undid the setup, so even though the settings are still those of step "back", every
    // block is sent again.
    ASSERT_EQ(capture(*sigrok, sdi).feed.samples(), 4096u);
    std::vector<std::string> expected = everything;
    expected.push_back(out_word(1, 4, 1));
    expected.push_back(out_word(1, 4, 0));
    const auto actual = control_log_with_end();
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
}

// One Lite run. payload is the single word expected; in each case it carries the channel count in
// the high 16 bits and the rate in MHz in the low 16 (0x000200A0 is 2 and 160).
struct LiteRunCase {
    const char* name;
    std::int32_t channels;
    std::uint64_t rate;
    std::uint32_t payload;
};

void PrintTo(const LiteRunCase& c, std::ostream* os) {
    *os << c.name;
}

class LiteRun : public EmulatedDriver, public ::testing::WithParamInterface<LiteRunCase> {};

TEST_P(LiteRun, SendsOneAlignedRunRequestAndDrainsOnStop) {
    const LiteRunCase& c = GetParam();
    open_one(lite_device());
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
    emulator->clear_transfer_log();
    log->clear();

    const CaptureResult result = capture(*sigrok, sdi);
    ASSERT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.samples(), 4096u);

    // The whole Lite start is this one request, with no aux or clock exchange.
    const auto actual = control_log();
    const std::vector<std::string> expected = {out_word(177, 0, c.payload)};
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    // The alignment debug line is counted so that exactly one padded write is seen per start.
    EXPECT_EQ(log->count(SR_LOG_DBG, "vexlo_usb_control_write: Align up to 4(from 3)!"), 1u);
    // Before the run only: the Lite stops by itself, and the next start
    // drains it.
    EXPECT_EQ(log->count(SR_LOG_DBG, "Cleared EP: 0x81"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiteRun,
                         ::testing::Values(LiteRunCase{"Channels2At160", 2, 160 * MHz, 0x000200A0},
                                           LiteRunCase{"Channels2At1", 2, 1 * MHz, 0x00020001},
                                           LiteRunCase{"Channels4At80", 4, 80 * MHz, 0x00040050},
                                           LiteRunCase{"Channels8At40", 8, 40 * MHz, 0x00080028}),
                         [](const auto& info) { return info.param.name; });

class ProFailure : public EmulatedDriver {
protected:
    // Configures 25 MHz and 4096 samples, then clears both logs, so each test counts only what its
    // own capture does.
    void open_pro(vexlo_emu::DeviceConfig device) {
        open_one(std::move(device));
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 25 * MHz), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
        emulator->clear_transfer_log();
        log->clear();
    }

    // The next capture resets the device, sets it up afresh and is whole.
    void expect_reset_then_whole_capture() {
        // Only the first three lines are checked: the reset's 2 then 0 at address 4, then the
        // block-1 selection that begins a full setup.
        emulator->clear_transfer_log();
        const CaptureResult again = capture(*sigrok, sdi);
        EXPECT_EQ(again.start_status, SR_OK);
        EXPECT_EQ(again.feed.samples(), 4096u);
        const auto lines = control_log();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], out_word(1, 4, 2));
        EXPECT_EQ(lines[1], out_word(1, 4, 0));
        EXPECT_EQ(lines[2], out_word(1, 12, 1));
    }
};

TEST_F(ProFailure, AHeaderThatNeverGetsReadyFailsTheStartAfterSixPolls) {
    // ready_after 0 uses the never-ready fault, and 6 makes the header ready only after six reads.
    // The driver polls six times (logged [0] to [5]), so both starts time out.
    for (unsigned ready_after : {0u, 6u}) {
        SCOPED_TRACE(ready_after);
        vexlo_emu::DeviceConfig device = pro_device();
        if (ready_after) {
            device.aux_ready_after_reads = ready_after;
        } else {
            device.faults.aux_never_ready_all = true;
        }
        attach({device});
        ASSERT_EQ(devices_found.size(), 1u);
        sdi = devices_found[0];
        // Counted before open and compared after close, showing the failed starts left no thread
        // running.
        const std::size_t threads = thread_count();
        ASSERT_EQ(sr_dev_open(sdi), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 25 * MHz), SR_OK);
        ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
        emulator->clear_transfer_log();
        log->clear();

        const CaptureResult result = capture(*sigrok, sdi);
        EXPECT_EQ(result.start_status, SR_ERR_TIMEOUT);
        EXPECT_EQ(result.feed.ends, result.feed.headers);
        EXPECT_EQ(result.feed.logic_packets, 0u);

        // Block 1 is selected once and its header read six times. No data is read or written at 16
        // before the stop.
        std::vector<std::string> expected = {out_word(1, 12, 1)};
        for (int i = 0; i < 6; ++i) {
            expected.push_back(in_any(12));
        }
        expected.push_back(out_word(1, 4, 0));
        // The stop acts on the device once its transfer completes.
        const auto actual = control_log_with_end();
        EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "[" + std::to_string(i) + "]read aux channel: "), 1u) << i;
        }
        EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "[6]read aux channel: "), 0u);
        EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_RUN`"), 1u);

        // The device recovers once its header gets ready again.
        emulator->set_aux_ready_after_reads(0, 1);
        // The never-ready fault still holds, so that device times out again. The device that was
        // only slow now runs whole.
        if (ready_after == 0) {
            EXPECT_EQ(capture(*sigrok, sdi).start_status, SR_ERR_TIMEOUT);
        } else {
            const CaptureResult again = capture(*sigrok, sdi);
            EXPECT_EQ(again.start_status, SR_OK);
            EXPECT_EQ(again.feed.samples(), 4096u);
        }

        ASSERT_EQ(sr_dev_close(sdi), SR_OK);
        EXPECT_EQ(thread_count(), threads);
        // The fixture is torn down at the end of each round, before the next attach.
        TearDown();
    }
}

TEST_F(ProFailure, AHeaderReadyOnTheFifthReadStillRuns) {
    vexlo_emu::DeviceConfig device = pro_device();
    // Ready after five reads falls within the six polls. The last poll logged is [4], and no [5]
    // follows.
    device.aux_ready_after_reads = 5;
    open_pro(device);
    const CaptureResult result = capture(*sigrok, sdi);
    EXPECT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.samples(), 4096u);
    EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "[4]read aux channel: "), 1u);
    EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "[5]read aux channel: "), 0u);
}

// The device would sample with settings nobody asked for: that run fails,
// the next one runs as asked.
TEST_F(ProFailure, ABlockThatReadsBackWrongFailsTheStart) {
    vexlo_emu::DeviceConfig device = pro_device();
    // Only the first read-back of block 3 is wrong, so the capture after it succeeds.
    device.faults.aux_wrong = {{.block = 3, .nth = 1}};
    open_pro(device);
    const CaptureResult result = capture(*sigrok, sdi);
    EXPECT_EQ(result.start_status, SR_ERR_IO);
    EXPECT_EQ(result.feed.samples(), 0u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Failed to configure vref."), 1u);
    EXPECT_EQ(log->count_prefix(SR_LOG_ERR, "Aux block 3 reads back "), 1u);

    const CaptureResult again = capture(*sigrok, sdi);
    EXPECT_EQ(again.start_status, SR_OK);
    EXPECT_EQ(again.feed.samples(), 4096u);
}

// Each request of the first block exchange at start, failing once: the run
// would go on with a setting the device may not have taken.
TEST_F(ProFailure, AFailingAuxRequestFailsTheStart) {
    const vexlo_emu::ControlFailure failures[] = {
        {.address = 12, .nth = 1},  // the channel block's selection
        {.address = 12, .nth = 2},  // its header read
        {.address = 16, .nth = 1},  // its data read
        {.address = 16, .nth = 2},  // its write
        {.address = 16, .nth = 3},  // its read-back
    };
    // Each failure runs on a fresh device. Every one fails the start with SR_ERR_NA, and because
    // the fault occurs once, the next capture is whole.
    for (const auto& failure : failures) {
        // Labels the failure as address:nth, e.g. "16:2" for the data write.
        SCOPED_TRACE(std::to_string(failure.address) + ":" + std::to_string(*failure.nth));
        vexlo_emu::DeviceConfig device = pro_device();
        device.faults.control_failures = {failure};
        open_pro(device);
        const CaptureResult result = capture(*sigrok, sdi);
        EXPECT_EQ(result.start_status, SR_ERR_NA);
        EXPECT_EQ(result.feed.samples(), 0u);
        EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_RUN`"), 1u);

        const CaptureResult again = capture(*sigrok, sdi);
        EXPECT_EQ(again.start_status, SR_OK);
        EXPECT_EQ(again.feed.samples(), 4096u);
        TearDown();
    }
}

TEST_F(ProFailure, AFailingStopEndsTheCaptureAndLeavesTheDeviceToBeReset) {
    // Requests at address 4: the reset's two words at open, the run, then
    // the stop at the end (4th); the device may still run, so the next start
    // resets it, and that reset's first word (5th) fails too.
    vexlo_emu::DeviceConfig device = pro_device();
    device.faults.control_failures = {{.address = 4, .nth = 4}, {.address = 4, .nth = 5}};
    open_pro(device);
    const CaptureResult result = capture(*sigrok, sdi);
    EXPECT_EQ(result.start_status, SR_OK);
    EXPECT_EQ(result.feed.samples(), 4096u);
    EXPECT_EQ(result.feed.ends, 1);

    // The stop at the end is not waited for: its failure may be reported
    // as late as the next start, which waits for it.
    const CaptureResult refused = capture(*sigrok, sdi);
    // The refused start sends no header, so the feed shows no capture at all.
    EXPECT_EQ(refused.start_status, SR_ERR_NA);
    EXPECT_EQ(refused.feed.headers, 0);
    // Two write failures are logged: the stop at the end of the first capture, and the reset's
    // first word in the second start.
    EXPECT_EQ(log->count_prefix(SR_LOG_ERR, "vexlo_usb_control_write: failed(libusb: "), 2u);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_STOP`"), 2u);

    // Reset again and set up afresh, the device runs as before.
    expect_reset_then_whole_capture();
}

// The run is not waited for: when it fails, the capture it started ends
// with nothing, and the next start resets the device before it runs.
TEST_F(ProFailure, AFailingRunEndsItsCaptureEmptyAndTheNextIsWhole) {
    // Requests at address 4: the reset's two words at open, then the run.
    vexlo_emu::DeviceConfig device = pro_device();
    // The third request at address 4 is the run word itself.
    device.faults.control_failures = {{.address = 4, .nth = 3}};
    open_pro(device);
    const CaptureResult result = capture(*sigrok, sdi);
    EXPECT_EQ(result.start_status, SR_OK);
    // The capture ends because of the failed run, not because the watchdog fired.
    EXPECT_FALSE(result.watchdog_fired);
    EXPECT_EQ(result.feed.samples(), 0u);
    EXPECT_EQ(result.feed.ends, 1);
    EXPECT_EQ(log->count(SR_LOG_ERR, "vexlo_usb_control_write: failed(libusb: LIBUSB_ERROR_PIPE)!"), 1u);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_RUN`"), 1u);
    // The error states how many of the requested 4096 samples arrived.
    EXPECT_EQ(log->count(SR_LOG_ERR, "Capture failed: 0 of 4096 samples arrived."), 1u);
    expect_reset_then_whole_capture();
}

struct ClockFaultCase {
    const char* name;
    std::array<std::uint16_t, 2> bases;
    // The fault field is null when the listed bases alone are enough to fail.
    const char* fault;  // in the emulator's --fault syntax, or none
    std::uint64_t rate;
    // The exact error line that must be logged once.
    const char* error;
};

void PrintTo(const ClockFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockFault : public EmulatedDriver, public ::testing::WithParamInterface<ClockFaultCase> {};

TEST_P(ClockFault, FailsTheStartWithAClearErrorAndTheDeviceStaysUsable) {
    const ClockFaultCase& c = GetParam();
    vexlo_emu::DeviceConfig device = pro_device();
    device.base_clocks_mhz = c.bases;
    if (c.fault) {
        // A fault string that faults.add rejects stops the test before the device is opened.
        ASSERT_TRUE(device.faults.add(c.fault).ok());
    }
    open_one(device);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.rate), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 4096), SR_OK);
    log->clear();

    const CaptureResult result = capture(*sigrok, sdi);
    // Only a negative status is required, since the code varies with the fault.
    EXPECT_LT(result.start_status, 0);
    EXPECT_EQ(result.feed.logic_packets, 0u);
    // Headers and ends must pair up whether or not the failed start sent a header.
    EXPECT_EQ(result.feed.ends, result.feed.headers);
    EXPECT_EQ(log->count(SR_LOG_ERR, c.error), 1u);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Unhandled `CMD_RUN`"), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure samplerate."), 0u);
}

// NoBaseFits: neither 300 nor 700 divides 200 MHz. IndexStuckAtZero: 500 / 8 = 62.5, so index 1
// (800) is selected and the device still shows 0. BaseClockZero: base 800 would fit 8 MHz, yet the
// fault leaves no usable base.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockFault,
    ::testing::Values(
        ClockFaultCase{"NoBaseFits", {300, 700}, nullptr, 200 * MHz,
                       "Failed to configure samplerate: no base clock fits 200MHz."},
        ClockFaultCase{"IndexStuckAtZero", {500, 800}, "clock-index-stuck", 8 * MHz,
                       "Failed to configure samplerate: base clock 1 was selected, the device shows 0."},
        ClockFaultCase{"BaseClockZero", {800, 500}, "base-clock-zero", 8 * MHz,
                       "Failed to configure samplerate: no base clock fits 8MHz."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace driver_test
