#pragma once

// A GoogleTest fixture with emulated analyzers attached and libsigrok set
// up on top of them. The emulator is started first and destroyed last, as
// libusb contexts must not outlive it.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sigrok_harness.h"
#include "transfer_check.h"
#include "vexlo_emu/emulator.h"

namespace driver_test {

inline vexlo_emu::DeviceConfig device_of(vexlo_emu::Model model, std::string serial = {}) {
    vexlo_emu::DeviceConfig device;
    device.model = model;
    device.serial = std::move(serial);
    return device;
}

inline vexlo_emu::DeviceConfig pro_device() {
    return device_of(vexlo_emu::Model::Pro);
}

inline vexlo_emu::DeviceConfig lite_device() {
    return device_of(vexlo_emu::Model::Lite);
}

// Threads of this process, to see that no event thread is left behind.
inline std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            n += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return n;
}

class EmulatedDriver : public ::testing::Test {
protected:
    // Attaches the devices, then brings up libsigrok and scans.
    void attach(std::vector<vexlo_emu::DeviceConfig> devices, vexlo_emu::EmulatorConfig config = {}) {
        ASSERT_TRUE(vexlo_emu::preload_active()) << "the driver tests must run under umockdev-wrapper";
        config.devices = std::move(devices);
        auto started = vexlo_emu::Emulator::start(config);
        ASSERT_TRUE(started.ok()) << started.error().message;
        emulator = std::move(started).value();
        log = std::make_unique<LogCapture>(SR_LOG_DBG);
        sigrok = std::make_unique<Sigrok>();
        ASSERT_TRUE(sigrok->ok());
        devices_found = sigrok->scan();
    }

    // Attaches one device, scans, and opens it.
    void open_one(vexlo_emu::DeviceConfig device, vexlo_emu::EmulatorConfig config = {}) {
        attach({std::move(device)}, std::move(config));
        ASSERT_EQ(devices_found.size(), 1u);
        sdi = devices_found[0];
        ASSERT_EQ(sr_dev_open(sdi), SR_OK);
    }

    std::vector<std::string> control_log(std::size_t device = 0) const {
        return control_lines(emulator->transfer_log(), device);
    }

    // The control log once a Pro capture that ran to its end has sent its
    // stop: the driver sends that end while the capture goes to its front
    // end, so it may still be on its way when the capture has ended.
    std::vector<std::string> control_log_with_end(std::size_t device = 0) const {
        const std::string stop = out_word(1, 4, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto lines = control_log(device);
        while ((lines.empty() || lines.back() != stop) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lines = control_log(device);
        }
        return lines;
    }

    void TearDown() override {
        sigrok.reset();
        log.reset();
        emulator.reset();
    }

    std::unique_ptr<vexlo_emu::Emulator> emulator;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<Sigrok> sigrok;
    std::vector<sr_dev_inst*> devices_found;
    sr_dev_inst* sdi = nullptr;
};

}  // namespace driver_test
