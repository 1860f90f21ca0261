#include "sigrok_device.h"

#include "vexlo_emu/emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>

namespace {

using morvane::SigrokDevice;
using morvane_common::TriggerEdgeDir;

// An emulated VexloPro whose only moving line is D3, opened through libsigrok.
class EmulatedPro : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vexlo_emu::preload_active()) << "run under umockdev-wrapper";
        vexlo_emu::EmulatorConfig config;
        config.run_empties_fifo = runs_start_empty_;
        auto signal = vexlo_emu::SignalSpec::parse("square:3:64");
        ASSERT_TRUE(signal.ok());
        config.devices.push_back(
            {.model = vexlo_emu::Model::Pro, .serial = "DEV-1", .signal = signal.value()});
        auto started = vexlo_emu::Emulator::start(config);
        ASSERT_TRUE(started.ok()) << started.error().message;
        emulator_ = std::move(started).value();
        auto opened = SigrokDevice::open("tandrel-vexlo-analyzer", std::nullopt, morvane::AdcMode{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        device_ = std::move(opened).value();
        ASSERT_TRUE(device_->set_rate(5'000'000).ok());
        ASSERT_TRUE(device_->set_depth(2000).ok());
    }

    // acquire() (or `take`) on a thread of its own; a capture still running
    // after a minute is stopped so that the test ends, and reported as
    // blocked.
    morvane_common::Result<morvane_common::Capture> acquire_or_report_blocked(
        bool& blocked,
        std::function<morvane_common::Result<morvane_common::Capture>()> take = nullptr) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<morvane_common::Result<morvane_common::Capture>> result;
        std::thread data_thread([&] {
            auto capture = take ? take() : device_->acquire();
            std::lock_guard lock(mutex);
            result.emplace(std::move(capture));
            done.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            blocked = !done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
        }
        if (blocked)
            device_->stop();
        data_thread.join();
        return std::move(*result);
    }

    // A run drops what the FIFO still holds: for a test whose runs follow
    // one another, as the driver does not read out what an earlier run
    // leaves in it (such as a last partial packet).
    bool runs_start_empty_ = false;
    std::unique_ptr<vexlo_emu::Emulator> emulator_;
    std::unique_ptr<SigrokDevice> device_;
};

class EmulatedProRunsStartEmpty : public EmulatedPro {
protected:
    EmulatedProRunsStartEmpty() { runs_start_empty_ = true; }
};

TEST_F(EmulatedPro, OpensWithTheAnalyzersIdentity) {
    EXPECT_EQ(device_->device_info().to_idn_string(), "Tandrel,VexloPro,DEV-1,unknown");
    EXPECT_EQ(device_->digital_channel_count(), 16);
    EXPECT_EQ(device_->analog_channel_count(), 0);
    EXPECT_EQ(device_->logic_line_count(), 16);
    EXPECT_EQ(device_->current_rate(), 5'000'000u);
    auto rates = device_->get_config_list_uint64(SR_CONF_SAMPLERATE);
    ASSERT_TRUE(rates.ok());
    EXPECT_EQ(rates.value().back(), 200'000'000u);
    auto depths = device_->get_config_range_uint64(SR_CONF_LIMIT_SAMPLES);
    ASSERT_TRUE(depths.ok()) << depths.error().message;
    EXPECT_EQ(depths.value(), (morvane::Uint64Range{1, UINT64_MAX / 16}));
    auto not_a_range = device_->get_config_range_uint64(SR_CONF_SAMPLERATE);
    ASSERT_FALSE(not_a_range.ok());
    EXPECT_EQ(not_a_range.error().message, "sr_config_list gave no (min, max) pair for key 30000");
    EXPECT_EQ(device_->set_pattern_mode(std::string("Nor\0mal", 7)).error().message,
              "Invalid mode string: NUL byte at position 3");
}

TEST_F(EmulatedPro, RunCommandsSetTheFlags) {
    struct Expect {
        bool running, one_shot, forced, armed;
    };
    auto flags = [this] {
        return Expect{device_->is_running(), device_->is_one_shot(), device_->is_forced(),
                      device_->is_armed()};
    };
    auto same = [](Expect a, Expect b) {
        return a.running == b.running && a.one_shot == b.one_shot && a.forced == b.forced &&
               a.armed == b.armed;
    };
    EXPECT_TRUE(same(flags(), {false, false, false, false}));
    device_->force();
    EXPECT_TRUE(same(flags(), {true, true, true, true}));
    device_->start();
    EXPECT_TRUE(same(flags(), {true, false, false, true}));
    device_->force();
    EXPECT_TRUE(same(flags(), {true, false, true, true}));
    device_->single();
    EXPECT_TRUE(same(flags(), {true, true, false, true}));
    device_->stop();
    EXPECT_TRUE(same(flags(), {false, true, false, false}));
    device_->force();
    EXPECT_TRUE(same(flags(), {true, true, true, true}));
    device_->stop();
    EXPECT_TRUE(same(flags(), {false, true, true, false}));
    device_->request_shutdown();
    EXPECT_TRUE(device_->shutdown_requested());
    EXPECT_EQ(device_->next_sequence(), 0u);
    EXPECT_EQ(device_->next_sequence(), 1u);
    device_->reset_for_new_client();
    EXPECT_TRUE(same(flags(), {false, false, false, false}));
    EXPECT_FALSE(device_->shutdown_requested());
    EXPECT_EQ(device_->next_sequence(), 0u);
    EXPECT_EQ(device_->next_sequence(), 1u);
    EXPECT_EQ(device_->next_sequence(), 2u);
}

TEST_F(EmulatedPro, TriggerSettingsAreStoredAndSourcesChecked) {
    auto config = device_->get_trigger_config();
    EXPECT_FALSE(config.source.has_value());
    EXPECT_EQ(config.delay_fs, 1'000'000'000'000);
    EXPECT_EQ(device_->get_trigger_delay(), 1'000'000'000'000);
    EXPECT_EQ(config.level, 0.0f);
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Rising);

    ASSERT_TRUE(device_->set_trigger_source("d15").ok());
    for (const char* refused : {"not a channel", "D16", "A0", "X9"}) {
        const auto status = device_->set_trigger_source(refused);
        ASSERT_FALSE(status.ok()) << refused;
        EXPECT_EQ(status.error().message,
                  std::string("'") + refused +
                      "' names no line or channel of this analyzer (0:D:D0-D7,1:D:D8-D15)");
    }
    device_->set_trigger_level(0.75f);
    device_->set_trigger_edge_dir(TriggerEdgeDir::Any);
    device_->set_trigger_delay(-5);
    config = device_->get_trigger_config();
    EXPECT_EQ(config.source, "d15");
    EXPECT_EQ(config.level, 0.75f);
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Any);
    EXPECT_EQ(config.delay_fs, -5);
}

// One threshold for all lines, moved only by a level other than the one in
// force; a name of no digital line is refused.
TEST_F(EmulatedPro, TheThresholdIsAChangeOnlyWhenItMoves) {
    struct Step {
        const char* line;
        float volts;
        bool moves;
    };
    const Step steps[] = {
        {"D0", 2.5f, true},   {"D15", 2.52f, false}, {"d1", 3.0f, true},
        {"D2", std::nanf(""), false}, {"D3", 40.0f, true}, {"D4", 7.0f, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.line) + " " + std::to_string(s.volts));
        const auto before = device_->changes();
        ASSERT_TRUE(device_->set_threshold(s.line, s.volts).ok());
        EXPECT_EQ(device_->changes(), before + (s.moves ? 1 : 0));
    }
    const auto before = device_->changes();
    for (const char* refused : {"A0", "D16", "X9"}) {
        const auto status = device_->set_threshold(refused, 1.0f);
        ASSERT_FALSE(status.ok()) << refused;
        EXPECT_EQ(status.error().message, std::string("'") + refused +
                                              "' names no digital line of this analyzer "
                                              "(0:D:D0-D7,1:D:D8-D15)");
    }
    EXPECT_EQ(device_->changes(), before);
}

TEST_F(EmulatedPro, HardwareTriggerGivesTheEdgeFrame) {
    ASSERT_TRUE(device_->set_trigger_source("D3").ok());
    device_->set_trigger_edge_dir(TriggerEdgeDir::Falling);
    // 200 samples before the trigger, well inside the depth.
    device_->set_trigger_delay(40'000'000'000);
    device_->single();
    bool blocked = false;
    auto capture = acquire_or_report_blocked(blocked);
    ASSERT_FALSE(blocked);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    const auto& c = capture.value();
    ASSERT_TRUE(c.triggered);
    ASSERT_EQ(c.unit_size, 2);
    ASSERT_EQ(c.frame_count(), 2000u);
    ASSERT_LT(c.trigger_sample, 2000u);
    EXPECT_EQ(c.data[2 * c.trigger_sample] & 0x08, 0);
    if (c.trigger_sample > 0) {
        EXPECT_NE(c.data[2 * (c.trigger_sample - 1)] & 0x08, 0);
    }
}

// A stop that comes after the data thread decided to capture but before the
// libsigrok session runs finds nothing to stop; the capture must still end,
// here on a trigger that never fires (D4 never moves).
TEST_F(EmulatedPro, StopBeforeTheSessionRunsEndsTheCapture) {
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "request_shutdown" : "stop");
        device_->reset_for_new_client();
        ASSERT_TRUE(device_->set_trigger_source("D4").ok());
        device_->single();
        if (shutdown)
            device_->request_shutdown();
        else
            device_->stop();
        bool blocked = false;
        auto capture = acquire_or_report_blocked(blocked);
        EXPECT_FALSE(blocked);
        ASSERT_TRUE(capture.ok()) << capture.error().message;
        EXPECT_TRUE(capture.value().data.empty());
        EXPECT_FALSE(capture.value().triggered);
    }
}

// Calls stop and start from another thread while the driver winds a
// capture down, at its last log line before the end packet, and waits for
// them: a stop that comes as a capture ends.
class StopAtTheEnd {
public:
    explicit StopAtTheEnd(SigrokDevice& device) : device_(device) {
        instance_ = this;
        sr_log_callback_get(&previous_, &previous_data_);
        previous_level_ = sr_log_loglevel_get();
        sr_log_loglevel_set(SR_LOG_INFO);
        sr_log_callback_set(&StopAtTheEnd::callback, nullptr);
    }
    ~StopAtTheEnd() {
        sr_log_callback_set(previous_, previous_data_);
        sr_log_loglevel_set(previous_level_);
        instance_ = nullptr;
    }
    int stops() const { return stops_; }

private:
    static int callback(void*, int level, const char* format, va_list args) {
        auto& self = *instance_;
        if (std::strstr(format, "Bulk in ") != nullptr) {
            std::thread([&self] {
                self.device_.stop();
                self.device_.start();
            }).join();
            ++self.stops_;
        }
        return self.previous_ != nullptr ? self.previous_(self.previous_data_, level, format, args) : SR_OK;
    }

    static inline StopAtTheEnd* instance_ = nullptr;
    SigrokDevice& device_;
    sr_log_callback previous_ = nullptr;
    void* previous_data_ = nullptr;
    int previous_level_ = SR_LOG_WARN;
    int stops_ = 0;
};

TEST_F(EmulatedPro, StopAsACaptureEndsNeverEmptiesTheNext) {
    device_->start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            const StopAtTheEnd stop(*device_);
            bool blocked = false;
            auto ending = acquire_or_report_blocked(blocked);
            ASSERT_FALSE(blocked);
            ASSERT_TRUE(ending.ok()) << ending.error().message;
            EXPECT_EQ(stop.stops(), 1);
        }
        bool blocked = false;
        auto next = acquire_or_report_blocked(blocked);
        ASSERT_FALSE(blocked);
        ASSERT_TRUE(next.ok()) << next.error().message;
        EXPECT_FALSE(next.value().stopped);
        EXPECT_EQ(next.value().frame_count(), 2000u);
    }
}

// FORCE while the driver waits for an edge that never comes (D4 never moves)
// ends the wait: the capture comes back forced, of the full depth.
TEST_F(EmulatedProRunsStartEmpty, ForceEndsTheWaitForAnEdge) {
    ASSERT_TRUE(device_->set_trigger_source("D4").ok());
    device_->single();
    std::thread control([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        device_->force();
    });
    bool blocked = false;
    auto capture = acquire_or_report_blocked(blocked);
    control.join();
    EXPECT_FALSE(blocked);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_TRUE(capture.value().forced);
    EXPECT_FALSE(capture.value().triggered);
    EXPECT_EQ(capture.value().frame_count(), 2000u);
}

TEST_F(EmulatedPro, ForcedCaptureRunsWithoutTheHardwareTrigger) {
    ASSERT_TRUE(device_->set_trigger_source("D4").ok());
    device_->force();
    bool blocked = false;
    auto capture = acquire_or_report_blocked(blocked);
    EXPECT_FALSE(blocked);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_EQ(capture.value().frame_count(), 2000u);
    EXPECT_FALSE(capture.value().triggered);
}

TEST_F(EmulatedPro, CaptureTooLargeForMemoryIsAnError) {
    ASSERT_TRUE(device_->set_depth(5'000'000'000'000).ok());
    device_->start();
    auto capture = device_->acquire();
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().message,
              "A capture of 5000000000000 samples (10000000000000 bytes) does not fit in memory");
    ASSERT_TRUE(device_->set_depth(1000).ok());
    capture = device_->acquire();
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_EQ(capture.value().frame_count(), 1000u);
}

// A capture taken ahead ends as soon as anything changes, before it starts
// or while it runs, also while it waits for an edge that never comes (D4
// never moves), and leaves the analyzer ready for the next capture. A stop
// or the session's end stops it; anything else makes it stale, a FORCE too,
// which the capture ahead does not wait for with a forced start of its own.
TEST_F(EmulatedPro, ACaptureAheadEndsWhenAnythingChanges) {
    struct Case {
        const char* change;
        std::function<void(SigrokDevice&)> apply;
        bool stopped;
    };
    const Case cases[] = {
        {"STOP", [](SigrokDevice& d) { d.stop(); }, true},
        {"FORCE", [](SigrokDevice& d) { d.force(); }, false},
        {"SINGLE", [](SigrokDevice& d) { d.single(); }, false},
        {"RATE", [](SigrokDevice& d) { ASSERT_TRUE(d.set_rate(10'000'000).ok()); }, false},
        {"DEPTH", [](SigrokDevice& d) { ASSERT_TRUE(d.set_depth(3000).ok()); }, false},
        {"TRIG:DELAY", [](SigrokDevice& d) { d.set_trigger_delay(5); }, false},
        {"TRIG:EDGE:DIR", [](SigrokDevice& d) { d.set_trigger_edge_dir(TriggerEdgeDir::Falling); }, false},
        // Another level each time: the level in force again changes nothing.
        {"THRESH",
         [volts = 2.0f](SigrokDevice& d) mutable {
             volts = volts == 2.0f ? 3.0f : 2.0f;
             ASSERT_TRUE(d.set_threshold("D0", volts).ok());
         },
         false},
        {"given up", [](SigrokDevice& d) { d.abandon_capture_ahead(); }, false},
        {"session end", [](SigrokDevice& d) { d.request_shutdown(); }, true},
    };
    // Untriggered first: the trigger source, once set, stays.
    const std::pair<bool, bool> runs[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (const auto& [triggered, before_start] : runs) {
        if (triggered) {
            ASSERT_TRUE(device_->set_trigger_source("D4").ok());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.change) + (before_start ? ", before it starts" : ", while it runs") +
                         (triggered ? ", waiting for an edge" : ""));
            device_->reset_for_new_client();
            ASSERT_TRUE(device_->set_rate(5'000'000).ok());
            // Ten seconds of data.
            ASSERT_TRUE(device_->set_depth(50'000'000).ok());
            device_->start();
            const std::uint64_t changes = device_->changes();
            if (before_start)
                c.apply(*device_);
            std::mutex mutex;
            std::condition_variable started;
            bool running = false;
            std::thread change([&] {
                std::unique_lock lock(mutex);
                if (started.wait_for(lock, std::chrono::seconds(20), [&] { return running; }) &&
                    !before_start)
                    c.apply(*device_);
            });
            const auto began = std::chrono::steady_clock::now();
            bool blocked = false;
            auto capture = acquire_or_report_blocked(blocked, [&] {
                return device_->acquire_ahead(changes, [&] {
                    std::lock_guard lock(mutex);
                    running = true;
                    started.notify_all();
                });
            });
            {
                std::lock_guard lock(mutex);
                running = true;
                started.notify_all();
            }
            change.join();
            EXPECT_FALSE(blocked);
            ASSERT_TRUE(capture.ok()) << capture.error().message;
            // Stale before it starts, whatever moved the count.
            EXPECT_EQ(capture.value().stopped, c.stopped && !before_start);
            EXPECT_EQ(capture.value().stale, !c.stopped || before_start);
            EXPECT_TRUE(capture.value().data.empty());
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

            // Forced where D4 would hold the next capture up.
            device_->reset_for_new_client();
            ASSERT_TRUE(device_->set_depth(2000).ok());
            triggered ? device_->force() : device_->start();
            auto next = acquire_or_report_blocked(blocked);
            ASSERT_TRUE(next.ok()) << next.error().message;
            EXPECT_EQ(next.value().frame_count(), 2000u);
        }
    }
}

}  // namespace
