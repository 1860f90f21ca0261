#include "sigrok_device.h"

#include "vexlo_emu/emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
        auto signal = vexlo_emu::SignalSpec::parse("square:3:64");
        ASSERT_TRUE(signal.ok());
        config.devices.push_back(
            {.model = vexlo_emu::Model::Pro, .serial = "DEV-1", .signal = signal.value()});
        auto started = vexlo_emu::Emulator::start(config);
        ASSERT_TRUE(started.ok()) << started.error().message;
        emulator_ = std::move(started).value();
        auto opened = SigrokDevice::open("tandrel-vexlo-analyzer", std::nullopt, false);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        device_ = std::move(opened).value();
        ASSERT_TRUE(device_->set_rate(5'000'000).ok());
        ASSERT_TRUE(device_->set_depth(2000).ok());
    }

    // acquire() on a thread of its own; a capture still running after a
    // minute is stopped so that the test ends, and reported as blocked.
    morvane_common::Result<morvane_common::Capture> acquire_or_report_blocked(bool& blocked) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<morvane_common::Result<morvane_common::Capture>> result;
        std::thread data_thread([&] {
            auto capture = device_->acquire();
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

    std::unique_ptr<vexlo_emu::Emulator> emulator_;
    std::unique_ptr<SigrokDevice> device_;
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

TEST_F(EmulatedPro, TriggerSettingsAreStoredUnchecked) {
    auto config = device_->get_trigger_config();
    EXPECT_FALSE(config.source.has_value());
    EXPECT_EQ(config.delay_fs, 1'000'000'000'000);
    EXPECT_EQ(device_->get_trigger_delay(), 1'000'000'000'000);
    EXPECT_EQ(config.level, 0.0f);
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Rising);

    device_->set_trigger_source("not a channel");
    device_->set_trigger_level(0.75f);
    device_->set_trigger_edge_dir(TriggerEdgeDir::Any);
    device_->set_trigger_delay(-5);
    config = device_->get_trigger_config();
    EXPECT_EQ(config.source, "not a channel");
    EXPECT_EQ(config.level, 0.75f);
    EXPECT_EQ(config.edge_dir, TriggerEdgeDir::Any);
    EXPECT_EQ(config.delay_fs, -5);
}

TEST_F(EmulatedPro, HardwareTriggerGivesTheEdgeFrame) {
    device_->set_trigger_source("D3");
    device_->set_trigger_edge_dir(TriggerEdgeDir::Falling);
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
        device_->set_trigger_source("D4");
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

TEST_F(EmulatedPro, ForcedCaptureRunsWithoutTheHardwareTrigger) {
    device_->set_trigger_source("D4");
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

}  // namespace
