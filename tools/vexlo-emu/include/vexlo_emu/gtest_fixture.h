#pragma once

// GoogleTest fixture that starts emulated Vexlo analyzers for one test.
//
//     class DriverTest : public vexlo_emu::EmulatorFixture {};
//     TEST_F(DriverTest, Scan) {
//         start_device(vexlo_emu::device_config(vexlo_emu::Model::Lite, "L1"));
//         ... libsigrok or libusb calls ...
//         EXPECT_EQ(vendor_log().size(), 1u);
//     }
//
// The analyzers are removed when the fixture is destroyed, after the derived
// test's own members (so a libusb context kept in a member goes first). The
// test executable must run under umockdev-wrapper: register it with
// vexlo_emu_add_gtest(target) from CMake, and link vexlo_emulator and GTest.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vexlo_emu/emulator.h"

namespace vexlo_emu {

class EmulatorFixture : public ::testing::Test {
protected:
    // Starts the analyzers of config; a failure fails the test at once.
    void start(const EmulatorConfig& config) {
        ASSERT_TRUE(preload_active()) << "run this test under umockdev-wrapper";
        auto started = Emulator::start(config);
        ASSERT_TRUE(started.ok()) << started.error().message;
        emulator_ = std::move(started).value();
    }

    // One analyzer, paced unless told otherwise.
    void start_device(const DeviceConfig& device, bool paced = true) {
        EmulatorConfig config;
        config.devices.push_back(device);
        config.paced = paced;
        start(config);
    }

    Emulator& emulator() { return *emulator_; }

    std::vector<LogEntry> transfer_log() const { return emulator_->transfer_log(); }

    // The vendor control transfers only, in order: what a driver sent and got.
    std::vector<LogEntry> vendor_log() const {
        std::vector<LogEntry> vendor;
        for (auto& entry : emulator_->transfer_log()) {
            if (entry.kind == LogEntry::Kind::Control && (entry.request_type & 0x60) == 0x40) {
                vendor.push_back(std::move(entry));
            }
        }
        return vendor;
    }

    std::vector<LogEntry> bulk_log() const {
        std::vector<LogEntry> bulk;
        for (auto& entry : emulator_->transfer_log()) {
            if (entry.kind == LogEntry::Kind::Bulk) {
                bulk.push_back(std::move(entry));
            }
        }
        return bulk;
    }

private:
    std::unique_ptr<Emulator> emulator_;
};

}  // namespace vexlo_emu
