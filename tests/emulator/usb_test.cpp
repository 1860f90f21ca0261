// The emulated analyzers as an unmodified libusb sees them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "usb_helpers.h"
#include "vexlo_emu/device_limits.h"
#include "vexlo_emu/gtest_fixture.h"
#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace {

using namespace vexlo_emu::wire;
using vexlo_emu::DeviceConfig;
using vexlo_emu::EmulatorConfig;
using vexlo_emu::LogEntry;
using vexlo_emu::Model;

class EmulatedUsbTest : public vexlo_emu::EmulatorFixture {
protected:
    // Declared after the fixture's emulator, so it goes first.
    emu_test::Context context;

    void start_and_connect(const EmulatorConfig& config) {
        start(config);
        context = emu_test::make_context();
    }

    void start_one(DeviceConfig device, bool paced = true) {
        EmulatorConfig config;
        config.devices.push_back(std::move(device));
        config.paced = paced;
        start_and_connect(config);
    }

    emu_test::Handle open_claimed(std::uint16_t pid) {
        emu_test::Handle handle = emu_test::open_device(context.get(), pid);
        EXPECT_TRUE(handle) << "no device " << pid;
        if (handle) {
            EXPECT_EQ(libusb_claim_interface(handle.get(), VEXLO_USB_INTERFACE), 0);
        }
        return handle;
    }
};

// A closed client's claim goes once the emulator has seen its connection
// close, which takes up to a few tenths of a second.
int claim_when_free(libusb_device_handle* handle) {
    int claimed = LIBUSB_ERROR_BUSY;
    for (int i = 0; i < 100 && claimed == LIBUSB_ERROR_BUSY; ++i) {
        claimed = libusb_claim_interface(handle, 0);
        if (claimed == LIBUSB_ERROR_BUSY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return claimed;
}

std::uint64_t bytes_in(const std::vector<emu_test::Completion>& completions) {
    std::uint64_t total = 0;
    for (const auto& c : completions) {
        total += c.data.size();
    }
    return total;
}

// Checks the header and that every later byte continues the counter.
void expect_counter_stream(const std::vector<emu_test::Completion>& completions, unsigned channels,
                           char model_letter) {
    std::vector<std::uint8_t> all;
    for (const auto& c : completions) {
        all.insert(all.end(), c.data.begin(), c.data.end());
    }
    ASSERT_GE(all.size(), kStreamHeaderBytes);
    EXPECT_EQ(all[0], 'V');
    EXPECT_EQ(all[1], model_letter);
    EXPECT_EQ(all[2], channels);
    for (std::size_t i = kStreamHeaderBytes; i < all.size(); ++i) {
        ASSERT_EQ(all[i], emu_test::counter_byte(channels, i - kStreamHeaderBytes))
            << channels << " channels, stream byte " << i;
    }
}

TEST_F(EmulatedUsbTest, BothModelsEnumerateWithTheirIdsAndStrings) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Lite, "LITE-7"));
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    start_and_connect(config);
    struct Expected {
        std::uint16_t pid;
        const char* product;
        std::string serial;
        std::uint8_t address;
    };
    const Expected expected[] = {{VEXLO_LITE_USB_PID, VEXLO_LITE_PRODUCT, "LITE-7", 2},
                                 {VEXLO_PRO_USB_PID, VEXLO_PRO_PRODUCT, emulator().serial(1), 3}};
    EXPECT_EQ(emulator().serial(1), "VXP00002");
    for (const Expected& e : expected) {
        emu_test::Handle handle = emu_test::open_device(context.get(), e.pid);
        ASSERT_TRUE(handle) << e.product;
        libusb_device* device = libusb_get_device(handle.get());
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
        EXPECT_EQ(descriptor.idVendor, VEXLO_USB_VID);
        EXPECT_EQ(libusb_get_bus_number(device), 1);
        EXPECT_EQ(libusb_get_device_address(device), e.address);
        EXPECT_EQ(emu_test::string_descriptor(handle.get(), descriptor.iManufacturer), VEXLO_MANUFACTURER);
        EXPECT_EQ(emu_test::string_descriptor(handle.get(), descriptor.iProduct), e.product);
        EXPECT_EQ(emu_test::string_descriptor(handle.get(), descriptor.iSerialNumber), e.serial);
        libusb_config_descriptor* configuration = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(device, &configuration), 0);
        ASSERT_EQ(configuration->bNumInterfaces, 1);
        const auto& endpoint = configuration->interface[0].altsetting[0].endpoint[0];
        EXPECT_EQ(endpoint.bEndpointAddress, VEXLO_BULK_IN_EP);
        EXPECT_EQ(endpoint.bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        libusb_free_config_descriptor(configuration);
    }
}

TEST_F(EmulatedUsbTest, InterfaceHasOneOwnerAtATime) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle first = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::Handle second = emu_test::open_device(context.get(), VEXLO_PRO_USB_PID);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(second.get(), 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(first.get(), 0), 0);
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), 0);
    first.reset();
    second.reset();
    emu_test::Handle third = emu_test::open_device(context.get(), VEXLO_PRO_USB_PID);
    EXPECT_EQ(claim_when_free(third.get()), 0) << "closing a handle releases its claim";
}

TEST_F(EmulatedUsbTest, ProAuxBlocksReadWriteAndReadBack) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    struct Block {
        std::uint32_t id;
        std::uint32_t length;
        std::uint32_t first_word;   // as read before writing
        std::uint32_t written;
    };
    const Block blocks[] = {{kAuxChannel, 4, 0xFFFF, 0x000F},
                            {kAuxSampleRate, 8, 800u << 16, 1},
                            {kAuxVref, 4, 261, 922},
                            {kAuxTestMode, 4, 0, 2}};
    for (const Block& b : blocks) {
        const std::uint32_t header = emu_test::pro_select(pro.get(), b.id);
        EXPECT_TRUE(header & kAuxReadyBit) << b.id;
        EXPECT_EQ((header >> kAuxLengthShift) & kAuxLengthMask, b.length) << b.id;
        std::uint32_t word = 0;
        EXPECT_EQ(emu_test::pro_read(pro.get(), kRegAuxData, word), 4);
        EXPECT_EQ(word, b.first_word) << b.id;
        EXPECT_EQ(emu_test::pro_write(pro.get(), kRegAuxData, b.written), 4);
        EXPECT_EQ(emu_test::pro_read(pro.get(), kRegAuxData, word), 4);
        // Selecting clock index 1 makes the block present base clock 500 MHz.
        EXPECT_EQ(word, b.id == kAuxSampleRate ? (1u | (500u << 16)) : b.written) << b.id;
    }
    // The divider is the block's second word, at address 20.
    emu_test::pro_select(pro.get(), kAuxSampleRate);
    std::uint32_t divider = 0;
    EXPECT_EQ(emu_test::pro_read(pro.get(), kRegAuxData + 4, divider), 4);
    EXPECT_EQ(divider, 3u);
    // A reset restores the defaults.
    EXPECT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlReset), 4);
    EXPECT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    emu_test::pro_select(pro.get(), kAuxChannel);
    std::uint32_t mask = 0;
    emu_test::pro_read(pro.get(), kRegAuxData, mask);
    EXPECT_EQ(mask, 0xFFFFu);
}

TEST_F(EmulatedUsbTest, ProHeaderShowsReadyAfterTheSetNumberOfReads) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    for (const unsigned ready_after : {1u, 3u, 6u}) {
        emulator().set_aux_ready_after_reads(0, ready_after);
        ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxHdr, kAuxChannel), 4);
        for (unsigned read = 1; read <= 7; ++read) {
            std::uint32_t header = 0;
            ASSERT_EQ(emu_test::pro_read(pro.get(), kRegAuxHdr, header), 4);
            EXPECT_EQ((header & kAuxReadyBit) != 0, read >= ready_after) << ready_after << " read " << read;
        }
    }
}

TEST_F(EmulatedUsbTest, VendorRequestsOutsideTheProtocolStall) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.devices.push_back(vexlo_emu::device_config(Model::Lite));
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::Handle lite = open_claimed(VEXLO_LITE_USB_PID);
    std::uint32_t word = 0;
    EXPECT_EQ(emu_test::pro_read(pro.get(), kRegCtrl, word), LIBUSB_ERROR_PIPE) << "REG_CTRL is written only";
    EXPECT_EQ(emu_test::pro_write(pro.get(), 200, 1), LIBUSB_ERROR_PIPE);
    unsigned char two[2] = {};
    EXPECT_EQ(libusb_control_transfer(pro.get(), kVendorReadType, 0, kRegAuxHdr, 0, two, 2, 500), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emu_test::lite_run(lite.get(), 10, 16), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emu_test::lite_run(lite.get(), 0, 8), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emu_test::pro_write(lite.get(), kRegCtrl, 1), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emu_test::lite_run(lite.get(), 40, 8), 4);
}

TEST_F(EmulatedUsbTest, TransferLogRecordsTheExactSequence) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emulator().clear_transfer_log();
    emu_test::pro_select(pro.get(), kAuxChannel);
    emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop);
    const auto log = vendor_log();
    const std::vector<LogEntry> expected = {
        {0, LogEntry::Kind::Control, false, 0x40, 1, kRegAuxHdr, 0, {1, 0, 0, 0}, 0, 0},
        {0, LogEntry::Kind::Control, true, 0xC0, 0, kRegAuxHdr, 0, {1, 0x08, 0x01, 0}, 0, 0},
        {0, LogEntry::Kind::Control, false, 0x40, 1, kRegCtrl, 0, {0, 0, 0, 0}, 0, 0},
    };
    EXPECT_EQ(log, expected);
}

struct StreamCase {
    Model model;
    unsigned channels;
    unsigned rate_mhz;  // Lite: run request; Pro: base 800 MHz divided
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << (c.model == Model::Pro ? "Pro " : "Lite ") << c.channels << " channels at " << c.rate_mhz << " MHz";
}

class StreamIntegrityTest : public EmulatedUsbTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamIntegrityTest, SixteenTransfersInFlightLoseDuplicateOrReorderNothing) {
    const StreamCase c = GetParam();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    config.paced = false;
    // This client may pause on a loaded machine; the Lite must not take that for the end.
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    const std::uint16_t pid = c.model == Model::Pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID;
    emu_test::Handle handle = open_claimed(pid);
    if (c.model == Model::Pro) {
        emu_test::pro_run(handle.get(), (1u << c.channels) - 1, 800 / c.rate_mhz - 1);
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), c.rate_mhz, c.channels), 4);
    }
    // Whole packets, but not a power of two: transfer edges fall all over the pattern.
    const auto completions = emu_test::stream(context.get(), handle.get(), 16, 65536 + 1024, 12u << 20);
    for (const auto& completion : completions) {
        ASSERT_EQ(completion.status, LIBUSB_TRANSFER_COMPLETED);
    }
    EXPECT_GE(bytes_in(completions), 12u << 20);
    expect_counter_stream(completions, c.channels, c.model == Model::Pro ? 'P' : 'L');
}

INSTANTIATE_TEST_SUITE_P(ChannelCounts, StreamIntegrityTest,
                         ::testing::Values(StreamCase{Model::Lite, 2, 160}, StreamCase{Model::Lite, 4, 80},
                                           StreamCase{Model::Lite, 8, 40}, StreamCase{Model::Pro, 4, 800},
                                           StreamCase{Model::Pro, 8, 400}, StreamCase{Model::Pro, 16, 200}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.model == Model::Pro ? "Pro" : "Lite") +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST_F(EmulatedUsbTest, ProTestModesReplaceTheSignal) {
    start_one(vexlo_emu::device_config(Model::Pro), false);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    for (const std::uint32_t mode : {kTestModeUsb, kTestModeEmulation}) {
        emu_test::pro_select(pro.get(), kAuxTestMode);
        ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData, mode), 4);
        emu_test::pro_run(pro.get(), 0xFF, 3);
        const auto completions = emu_test::stream(context.get(), pro.get(), 1, 4096, 4096);
        ASSERT_EQ(completions.size(), 1u);
        const auto& data = completions[0].data;
        ASSERT_EQ(data.size(), 4096u);
        EXPECT_EQ(data[3], mode) << "the header names the test mode";
        for (std::size_t i = 0; i + kStreamHeaderBytes < data.size(); ++i) {
            const std::uint8_t expected = mode == kTestModeUsb ? static_cast<std::uint8_t>(i) : 1u << (i % 8);
            ASSERT_EQ(data[kStreamHeaderBytes + i], expected) << "mode " << mode << " byte " << i;
        }
        // Stopped, it would keep its unread samples for the next run's reads.
        ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlReset), 4);
    }
}

TEST_F(EmulatedUsbTest, PacedStreamFollowsTheSampleRate) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_run(pro.get(), 0xFF, 799);  // 8 channels at 1 MHz: 1 MB/s
    const auto begin = std::chrono::steady_clock::now();
    const auto completions = emu_test::stream(context.get(), pro.get(), 4, 100 * 1024, 400 * 1024);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    expect_counter_stream(completions, 8, 'P');
    // 0.4 s of sampling cannot arrive much sooner; the bound above is loose on purpose.
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 10.0);
}

class CancelAllTest : public EmulatedUsbTest, public ::testing::WithParamInterface<std::chrono::microseconds> {};

TEST_P(CancelAllTest, CancelledTransfersAllCompleteAsCancelled) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.cancel_latency = GetParam();
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    std::vector<libusb_transfer*> transfers;
    // Sixteen of them fit the default usbfs memory limit.
    std::vector<std::vector<unsigned char>> buffers(16, std::vector<unsigned char>(1 << 19));
    int done = 0;
    std::vector<libusb_transfer_status> statuses;
    const auto callback = [](libusb_transfer* t) {
        auto* s = static_cast<std::vector<libusb_transfer_status>*>(t->user_data);
        s->push_back(t->status);
    };
    for (auto& buffer : buffers) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, pro.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
                                  callback, &statuses, 0);
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        transfers.push_back(t);
    }
    for (libusb_transfer* t : transfers) {
        EXPECT_EQ(libusb_cancel_transfer(t), 0);
    }
    while (statuses.size() < transfers.size() && done++ < 100) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    ASSERT_EQ(statuses.size(), transfers.size());
    for (const auto status : statuses) {
        EXPECT_EQ(status, LIBUSB_TRANSFER_CANCELLED);
    }
    for (libusb_transfer* t : transfers) {
        libusb_free_transfer(t);
    }
    const auto bulk = bulk_log();
    ASSERT_EQ(bulk.size(), 16u);
    for (const auto& entry : bulk) {
        EXPECT_EQ(entry.status, -ENOENT);
    }
}

INSTANTIATE_TEST_SUITE_P(CancelLatencies, CancelAllTest,
                         ::testing::Values(std::chrono::microseconds(0), EmulatorConfig{}.cancel_latency),
                         [](const ::testing::TestParamInfo<std::chrono::microseconds>& info) {
                             return std::string(info.param.count() == 0 ? "AtOnce" : "AfterTheDefaultLatency");
                         });

TEST_F(EmulatedUsbTest, TimedOutTransferCarriesPartialDataUnderARateCap) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.paced = false;
    config.link_rate_mbps = 1.0;
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_run(pro.get(), 0xFFFF, 3);
    std::vector<unsigned char> buffer(4 << 20);
    int transferred = 0;
    const int r = libusb_bulk_transfer(pro.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
                                       &transferred, 300);
    EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
    // About 300 kB at 1 MB/s; only the order of magnitude is certain on a busy machine.
    EXPECT_GT(transferred, 10000);
    EXPECT_LT(transferred, 2000000);
    EXPECT_EQ(transferred % 1024, 0) << "whole SuperSpeed packets";
    expect_counter_stream({{LIBUSB_TRANSFER_TIMED_OUT, {buffer.begin(), buffer.begin() + transferred}}}, 16, 'P');
}

// What a host program reads as the usbfs memory limit, in MiB.
std::string usbfs_limit_in_sysfs() {
    std::ifstream file("/sys/module/usbcore/parameters/usbfs_memory_mb");
    std::string text;
    std::getline(file, text);
    return text;
}

// Handles libusb events until done is set, for a second at most.
void handle_events_until(libusb_context* context, const bool& done) {
    for (int i = 0; i < 50 && !done; ++i) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout(context, &tv);
    }
}

// Submits one bulk-IN URB whose completion sets *done; the libusb result.
int submit_flagged(libusb_device_handle* handle, libusb_transfer* transfer, std::vector<unsigned char>& buffer,
                   bool* done) {
    *done = false;
    libusb_fill_bulk_transfer(
        transfer, handle, VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
        [](libusb_transfer* t) { *static_cast<bool*>(t->user_data) = true; }, done, 0);
    return libusb_submit_transfer(transfer);
}

TEST_F(EmulatedUsbTest, UsbfsMemoryCountsEveryUrbUntilItIsReaped) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.usbfs_limit = 1 << 20;
    start_and_connect(config);
    EXPECT_EQ(usbfs_limit_in_sysfs(), "1");
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    std::vector<unsigned char> first(600000);
    std::vector<unsigned char> second(600000);
    std::vector<unsigned char> whole(1 << 20);
    libusb_transfer* a = libusb_alloc_transfer(0);
    libusb_transfer* b = libusb_alloc_transfer(0);
    bool a_done = false;
    bool b_done = false;
    EXPECT_EQ(submit_flagged(pro.get(), b, whole, &b_done), LIBUSB_ERROR_NO_MEM)
        << "the limit counts the kernel's own records too";
    ASSERT_EQ(submit_flagged(pro.get(), a, first, &a_done), 0);
    EXPECT_EQ(submit_flagged(pro.get(), b, second, &b_done), LIBUSB_ERROR_NO_MEM) << "two together exceed it";
    ASSERT_EQ(libusb_cancel_transfer(a), 0);
    EXPECT_EQ(submit_flagged(pro.get(), b, second, &b_done), LIBUSB_ERROR_NO_MEM)
        << "cancelled is not reaped";
    handle_events_until(context.get(), a_done);
    ASSERT_TRUE(a_done);
    EXPECT_EQ(submit_flagged(pro.get(), b, second, &b_done), 0) << "reaping gave the memory back";
    libusb_cancel_transfer(b);
    handle_events_until(context.get(), b_done);
    libusb_free_transfer(a);
    libusb_free_transfer(b);
}

TEST_F(EmulatedUsbTest, UsbfsLimitOfZeroIsNone) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.usbfs_limit = 0;
    start_and_connect(config);
    EXPECT_EQ(usbfs_limit_in_sysfs(), "0");
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    std::vector<unsigned char> large(64 << 20);
    libusb_transfer* t = libusb_alloc_transfer(0);
    bool done = false;
    EXPECT_EQ(submit_flagged(pro.get(), t, large, &done), 0);
    libusb_cancel_transfer(t);
    handle_events_until(context.get(), done);
    libusb_free_transfer(t);
}

struct PacketCase {
    Model model;
    unsigned packet_bytes;
};

class WholePacketTest : public EmulatedUsbTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(WholePacketTest, ATimedOutUrbHoldsOnlyWholePackets) {
    const PacketCase c = GetParam();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    // The Lite must not stop between the reads.
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    const bool pro = c.model == Model::Pro;
    emu_test::Handle handle = open_claimed(pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    // 8 channels at 10 MHz: 10 MB/s, so a 4 MiB read times out part-filled.
    if (pro) {
        emu_test::pro_run(handle.get(), 0xFF, 79);
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), 10, 8), 4);
    }
    std::vector<unsigned char> buffer(4 << 20);
    for (int round = 0; round < 3; ++round) {
        int transferred = 0;
        EXPECT_EQ(libusb_bulk_transfer(handle.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
                                       &transferred, 50 + 20 * round),
                  LIBUSB_ERROR_TIMEOUT);
        EXPECT_GT(transferred, 0);
        EXPECT_EQ(transferred % c.packet_bytes, 0u) << transferred << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WholePacketTest,
                         ::testing::Values(PacketCase{Model::Pro, 1024}, PacketCase{Model::Lite, 512}),
                         [](const ::testing::TestParamInfo<PacketCase>& info) {
                             return std::string(info.param.model == Model::Pro ? "Pro" : "Lite");
                         });

// A bulk read of up to 4 MiB: the libusb result, with the bytes read in data.
int read_bulk(libusb_device_handle* handle, std::vector<unsigned char>& data, unsigned timeout_ms) {
    data.assign(4 << 20, 0);
    int transferred = 0;
    const int r = libusb_bulk_transfer(handle, VEXLO_BULK_IN_EP, data.data(), static_cast<int>(data.size()),
                                       &transferred, timeout_ms);
    data.resize(static_cast<std::size_t>(transferred));
    return r;
}

TEST_F(EmulatedUsbTest, ProHoldsItsDataAfterAStopUntilReadOrReset) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    // What it holds ends with a short packet, so that one read takes it all.
    config.stop_end = vexlo_emu::StopEnd::Short;
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    const auto run_then_stop = [&] {
        emu_test::pro_run(pro.get(), 0xFF, 79);  // 8 channels at 10 MHz
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    };
    std::vector<unsigned char> data;

    run_then_stop();
    ASSERT_EQ(read_bulk(pro.get(), data, 1000), 0) << "what it held ends with a short packet";
    EXPECT_GT(data.size(), 100000u);
    EXPECT_LT(data.size(), 4u << 20);
    expect_counter_stream({{LIBUSB_TRANSFER_COMPLETED, data}}, 8, 'P');
    EXPECT_EQ(read_bulk(pro.get(), data, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE(data.empty());

    run_then_stop();
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlReset), 4);
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    EXPECT_EQ(read_bulk(pro.get(), data, 100), LIBUSB_ERROR_TIMEOUT) << "a reset empties it";
    EXPECT_TRUE(data.empty());
}

// Byte `offset` of a counter run's stream, its header included.
std::uint8_t counter_stream_byte(char model_letter, unsigned channels, std::uint64_t offset) {
    const std::array<std::uint8_t, kStreamHeaderBytes> header{'V', static_cast<std::uint8_t>(model_letter),
                                                              static_cast<std::uint8_t>(channels), 0};
    return offset < kStreamHeaderBytes ? header[offset] : emu_test::counter_byte(channels, offset - kStreamHeaderBytes);
}

// Where `data` is an earlier run's counter stream from stream byte `from`
// on, then a new run's whole stream: the bytes of the earlier run, or
// nothing if it is not.
std::optional<std::size_t> earlier_run_then_new(const std::vector<unsigned char>& data, char model_letter,
                                                unsigned earlier_channels, std::uint64_t from, unsigned new_channels) {
    std::size_t mismatch = 0;
    while (mismatch < data.size() &&
           data[mismatch] == counter_stream_byte(model_letter, earlier_channels, from + mismatch)) {
        ++mismatch;
    }
    // The new header's first bytes may happen to continue the earlier stream.
    for (std::size_t split = mismatch; split + 8 >= mismatch; --split) {
        bool whole = true;
        for (std::size_t i = split; i < data.size() && whole; ++i) {
            whole = data[i] == counter_stream_byte(model_letter, new_channels, i - split);
        }
        if (whole) {
            return split;
        }
        if (split == 0) {
            break;
        }
    }
    return std::nullopt;
}

struct HeldRunCase {
    const char* name;
    Model model;
    bool stopped;  // the Pro told to stop, the Lite stopped by itself; else still sampling
};

void PrintTo(const HeldRunCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldAcrossARunTest : public EmulatedUsbTest, public ::testing::WithParamInterface<HeldRunCase> {};

// A run request leaves what the FIFO holds in it: the next read gets the
// earlier run's unread bytes first, then the new run's header and samples.
TEST_P(HeldAcrossARunTest, WhatTheFifoHoldsGoesOutBeforeTheNewRunsStream) {
    const HeldRunCase& c = GetParam();
    const bool pro = c.model == Model::Pro;
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    // Long enough that a host slow to read the new run does not find it stopped.
    constexpr auto lite_stop_after = std::chrono::milliseconds(100);
    config.lite_stop_after = c.stopped ? lite_stop_after : std::chrono::seconds(5);
    start_and_connect(config);
    emu_test::Handle handle = open_claimed(pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    std::vector<unsigned char> data;
    std::uint64_t read_before = 0;
    if (pro) {
        emu_test::pro_run(handle.get(), 0xFF, 79);  // 8 channels at 10 MHz
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), 4, 8), 4);  // 8 channels at 4 MHz
        // A Lite samples only once read; its stop delay runs from this read.
        int transferred = 0;
        data.resize(16384);
        ASSERT_EQ(libusb_bulk_transfer(handle.get(), VEXLO_BULK_IN_EP, data.data(), 16384, &transferred, 1000), 0);
        read_before = static_cast<std::uint64_t>(transferred);
    }
    std::this_thread::sleep_for(!pro && c.stopped ? 3 * lite_stop_after : std::chrono::milliseconds(60));
    if (pro && c.stopped) {
        ASSERT_EQ(emu_test::pro_write(handle.get(), kRegCtrl, kCtrlStop), 4);
    }
    if (pro) {
        emu_test::pro_run(handle.get(), 0xF, 199);  // 4 channels at 4 MHz
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), 2, 4), 4);  // 4 channels at 2 MHz
    }

    EXPECT_EQ(read_bulk(handle.get(), data, 300), LIBUSB_ERROR_TIMEOUT) << "the new run streams on";
    const auto earlier = earlier_run_then_new(data, pro ? 'P' : 'L', 8, read_before, 4);
    ASSERT_TRUE(earlier) << "not the earlier run's bytes, then the new run's stream";
    // At least what the earlier run sampled in the 60 ms (a stopped Lite:
    // in its stop delay) and was not read.
    const std::uint64_t least = pro ? 400000 : c.stopped ? 300000 : 200000;
    EXPECT_GT(*earlier, least);
    EXPECT_GT(data.size(), *earlier + 100000) << "the new run's samples follow";
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldAcrossARunTest,
                         ::testing::Values(HeldRunCase{"ProStopped", Model::Pro, true},
                                           HeldRunCase{"ProSampling", Model::Pro, false},
                                           HeldRunCase{"LiteStoppedByItself", Model::Lite, true},
                                           HeldRunCase{"LiteSampling", Model::Lite, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Held data is no faster than the link: under a 1 MB/s cap, a read of what
// 100 ms at 10 MB/s left in the FIFO times out with a part of it.
TEST_F(EmulatedUsbTest, WhatTheProHoldsAfterAStopComesAtTheLinkRate) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.link_rate_mbps = 1.0;
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_run(pro.get(), 0xFF, 79);  // 8 channels at 10 MHz
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);

    std::vector<unsigned char> data;
    ASSERT_EQ(read_bulk(pro.get(), data, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), 900000u);
    EXPECT_EQ(data.size() % 1024, 0u) << "whole SuperSpeed packets";
    expect_counter_stream({{LIBUSB_TRANSFER_TIMED_OUT, data}}, 8, 'P');
}

// A URB being filled when the Pro stops: a short packet ends it, or nothing
// does and it waits until cancelled, holding whole packets. Its length is
// not a whole number of packets, which a short packet that fits does not
// make an overflow.
class ProStopEndTest : public EmulatedUsbTest, public ::testing::WithParamInterface<vexlo_emu::StopEnd> {};

TEST_P(ProStopEndTest, TheUrbBeingFilledWhenTheProStops) {
    const bool short_end = GetParam() == vexlo_emu::StopEnd::Short;
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.stop_end = GetParam();
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_run(pro.get(), 0xFF, 79);  // 8 channels at 10 MHz
    std::vector<unsigned char> buffer((4 << 20) - 100);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    bool done = false;
    ASSERT_EQ(submit_flagged(pro.get(), transfer, buffer, &done), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    for (int i = 0; i < 15 && !done; ++i) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    EXPECT_EQ(done, short_end) << "the stop ends the URB only with a short packet";
    if (!done) {
        ASSERT_EQ(libusb_cancel_transfer(transfer), 0);
        handle_events_until(context.get(), done);
    }
    ASSERT_TRUE(done);
    const libusb_transfer_status status = transfer->status;
    const std::vector<std::uint8_t> data(buffer.begin(), buffer.begin() + transfer->actual_length);
    libusb_free_transfer(transfer);
    EXPECT_EQ(status, short_end ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_CANCELLED);
    EXPECT_GT(data.size(), 100000u);
    if (!short_end) {
        EXPECT_EQ(data.size() % 1024, 0u) << "whole SuperSpeed packets";
    }
    expect_counter_stream({{status, data}}, 8, 'P');
    // What it held went into that URB, but for a last partial packet that nothing sends.
    std::vector<unsigned char> rest;
    EXPECT_EQ(read_bulk(pro.get(), rest, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE(rest.empty());
}

INSTANTIATE_TEST_SUITE_P(StopEnds, ProStopEndTest,
                         ::testing::Values(vexlo_emu::StopEnd::None, vexlo_emu::StopEnd::Short),
                         [](const ::testing::TestParamInfo<vexlo_emu::StopEnd>& info) {
                             return info.param == vexlo_emu::StopEnd::Short ? "Short" : "None";
                         });

// Without a stop timer of its own, a Lite samples on while no read waits and
// stops once its FIFO is full; the next read takes all of it, continuing the
// stream where the last read left it.
TEST_F(EmulatedUsbTest, ADrainedLiteStopsWithAFullFifo) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Lite));
    config.lite_stop_after = std::nullopt;
    // What it holds ends with a (zero-length) short packet, so that one read takes it all.
    config.stop_end = vexlo_emu::StopEnd::Short;
    start_and_connect(config);
    emu_test::Handle lite = open_claimed(VEXLO_LITE_USB_PID);
    ASSERT_EQ(emu_test::lite_run(lite.get(), 4, 8), 4);  // 4 MB/s: 1 MiB in 262 ms
    // More than its FIFO holds, so that reads in time keep it sampling; as
    // many in flight as it holds, so that a client late on a loaded machine
    // does not find it stopped.
    const auto completions = emu_test::stream(context.get(), lite.get(), 16, 65536, 3u << 19);
    const std::uint64_t streamed = bytes_in(completions);
    EXPECT_GE(streamed, 3u << 19);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<unsigned char> held;
    ASSERT_EQ(read_bulk(lite.get(), held, 500), 0);
    EXPECT_EQ(held.size(), vexlo_emu::kLiteFifoBytes);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held[0], emu_test::counter_byte(8, streamed - kStreamHeaderBytes));
    EXPECT_EQ(held.back(), emu_test::counter_byte(8, streamed + held.size() - 1 - kStreamHeaderBytes));
    std::vector<unsigned char> rest;
    EXPECT_EQ(read_bulk(lite.get(), rest, 100), LIBUSB_ERROR_TIMEOUT) << "it stopped";
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(emulator().activity().bytes_dropped, 0u);
}

// Where the counter stream read (header first) jumps ahead, as a FIFO that
// dropped samples makes it: the index of the first byte after each gap. The
// stream must start at sample 0 and, after each gap, count on in whole
// samples (a gap within a sample of 16 channels would pair each sample's
// high byte with the next one's low byte, which breaks the count at every
// sample from there).
std::vector<std::size_t> counter_gaps(const std::vector<std::uint8_t>& all, unsigned channels) {
    const std::size_t frame = channels / 8;
    const std::uint32_t mask = (1u << channels) - 1;
    std::vector<std::size_t> gaps;
    std::uint32_t expected = 0;
    for (std::size_t i = kStreamHeaderBytes; i + frame <= all.size(); i += frame) {
        std::uint32_t sample = 0;
        for (std::size_t b = 0; b < frame; ++b) {
            sample |= static_cast<std::uint32_t>(all[i + b]) << (8 * b);
        }
        if (sample != expected) {
            gaps.push_back(i);
        }
        expected = (sample + 1) & mask;
    }
    return gaps;
}

struct OverflowCase {
    const char* name;
    Model model;
    unsigned channels;
    unsigned rate_mhz;
    double link_mbps;  // below the samples' rate
    vexlo_emu::FifoOverflow overflow;
    std::uint64_t read_bytes;  // past where the FIFO is full on a fast host
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
    *os << c.name;
}

class FifoOverflowTest : public EmulatedUsbTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(FifoOverflowTest, AFullFifoLosesWholeSamplesOrPausesSampling) {
    const OverflowCase c = GetParam();
    const bool lose = c.overflow == vexlo_emu::FifoOverflow::Lose;
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    config.link_rate_mbps = c.link_mbps;
    config.fifo_overflow = c.overflow;
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    const bool pro = c.model == Model::Pro;
    emu_test::Handle handle = open_claimed(pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    if (pro) {
        emu_test::pro_run(handle.get(), (1u << c.channels) - 1, 800 / c.rate_mhz - 1);
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), c.rate_mhz, c.channels), 4);
    }
    const auto completions = emu_test::stream(context.get(), handle.get(), 16, 65536, c.read_bytes);
    std::vector<std::uint8_t> all;
    for (const auto& completion : completions) {
        ASSERT_EQ(completion.status, LIBUSB_TRANSFER_COMPLETED);
        all.insert(all.end(), completion.data.begin(), completion.data.end());
    }
    ASSERT_GE(all.size(), c.read_bytes);
    EXPECT_EQ(all[1], pro ? 'P' : 'L');
    const std::vector<std::size_t> gaps = counter_gaps(all, c.channels);
    const std::uint64_t dropped = emulator().activity().bytes_dropped;
    if (!lose) {
        EXPECT_TRUE(gaps.empty()) << "first gap at " << gaps.front();
        EXPECT_EQ(dropped, 0u);
        return;
    }
    ASSERT_FALSE(gaps.empty());
    EXPECT_GT(dropped, 0u);
    const std::uint64_t fifo = pro ? vexlo_emu::kProFifoBytes : vexlo_emu::kLiteFifoBytes;
    EXPECT_GE(gaps.front(), fifo) << "whole until the FIFO was full";
    // Gaps come as the host reads, some thousands of bytes apart at least on
    // average; a gap within a sample would make one at every sample after it.
    EXPECT_LT(gaps.size() * 64, (all.size() - gaps.front()) / (c.channels / 8)) << gaps.size() << " gaps";
}

INSTANTIATE_TEST_SUITE_P(
    Overflows, FifoOverflowTest,
    ::testing::Values(OverflowCase{"LiteLoses", Model::Lite, 8, 40, 10, vexlo_emu::FifoOverflow::Lose, 3'000'000},
                      OverflowCase{"LitePauses", Model::Lite, 8, 40, 10, vexlo_emu::FifoOverflow::Pause, 3'000'000},
                      OverflowCase{"ProLosesWholeSamples", Model::Pro, 16, 200, 100, vexlo_emu::FifoOverflow::Lose,
                                   14'000'000}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

struct LinkCase {
    const char* name;
    Model model;
    unsigned rate_mhz;  // at 8 channels: more than the link takes
    std::optional<double> link_mbps;
    double link_bytes_per_s;  // what the link is then
    bool stalls;
    std::size_t urb_bytes;    // more than the link fills meanwhile
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkRateTest : public EmulatedUsbTest, public ::testing::WithParamInterface<LinkCase> {};

// One URB waits while the link fills it, whatever the host does meanwhile:
// it holds what the link moved from its submission until it came back
// cancelled, and
// less when the link stalls.
TEST_P(LinkRateTest, AUrbFillsNoFasterThanTheLink) {
    using std::chrono::duration;
    using std::chrono::steady_clock;
    const LinkCase c = GetParam();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    config.link_rate_mbps = c.link_mbps;
    config.link_stalls = c.stalls;
    config.usbfs_limit = 0;
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    const bool pro = c.model == Model::Pro;
    emu_test::Handle handle = open_claimed(pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    if (pro) {
        emu_test::pro_run(handle.get(), 0xFF, 800 / c.rate_mhz - 1);
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), c.rate_mhz, 8), 4);
    }
    std::vector<unsigned char> buffer(c.urb_bytes);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    bool done = false;
    const auto before_submitting = steady_clock::now();
    ASSERT_EQ(submit_flagged(handle.get(), transfer, buffer, &done), 0);
    const auto submitted = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelling = steady_clock::now();
    ASSERT_EQ(libusb_cancel_transfer(transfer), 0);
    // It goes on filling until its cancellation comes back.
    handle_events_until(context.get(), done);
    const auto cancelled = steady_clock::now();
    ASSERT_TRUE(done);
    const double filled = transfer->actual_length;
    libusb_free_transfer(transfer);
    // The link's rate over the time the URB surely waited, and over the
    // time it may have waited plus the link time saved up before it came.
    const double at_least = c.link_bytes_per_s * duration<double>(cancelling - submitted).count();
    const double at_most = c.link_bytes_per_s * duration<double>(cancelled - before_submitting).count();
    const double saved_up = 64 * 1024 + 1024;
    if (c.stalls) {
        // Stalls take some 6 % of the link's time.
        EXPECT_LT(filled, 0.97 * at_most + saved_up);
        EXPECT_GT(filled, 0.8 * at_least);
    } else {
        EXPECT_LE(filled, at_most + saved_up);
        EXPECT_GE(filled, at_least - 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkRateTest,
    ::testing::Values(LinkCase{"ProAt50", Model::Pro, 100, 50.0, 50e6, false, 32u << 20},
                      LinkCase{"ProAt50Stalling", Model::Pro, 100, 50.0, 50e6, true, 32u << 20},
                      LinkCase{"LiteByDefault", Model::Lite, 40, std::nullopt, vexlo_emu::kLiteLinkBytesPerS, false,
                               16u << 20}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

struct BabbleCase {
    const char* name;
    Model model;
    int length;
    int result;       // of the synchronous read
    int received;
    std::uint64_t next_offset;  // where the next read starts in the stream
};

void PrintTo(const BabbleCase& c, std::ostream* os) {
    *os << c.name;
}

class BabbleTest : public EmulatedUsbTest, public ::testing::WithParamInterface<BabbleCase> {};

// A URB that is not a whole number of packets ends with an overflow when the
// device sends a packet more than fits what is left of it; that packet is
// lost, and the next URB gets the stream after it.
TEST_P(BabbleTest, AUrbEndsWithAnOverflowWhenAPacketDoesNotFit) {
    const BabbleCase c = GetParam();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    config.paced = false;
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    const bool pro = c.model == Model::Pro;
    emu_test::Handle handle = open_claimed(pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    if (pro) {
        emu_test::pro_run(handle.get(), 0xFF, 3);
    } else {
        ASSERT_EQ(emu_test::lite_run(handle.get(), 40, 8), 4);
    }
    std::vector<unsigned char> buffer(c.length);
    int transferred = -1;
    EXPECT_EQ(libusb_bulk_transfer(handle.get(), VEXLO_BULK_IN_EP, buffer.data(), c.length, &transferred, 1000),
              c.result);
    EXPECT_EQ(transferred, c.received);
    if (transferred > 0) {
        expect_counter_stream({{LIBUSB_TRANSFER_COMPLETED, {buffer.begin(), buffer.begin() + transferred}}}, 8,
                              pro ? 'P' : 'L');
    }
    std::vector<unsigned char> next(4096);
    ASSERT_EQ(libusb_bulk_transfer(handle.get(), VEXLO_BULK_IN_EP, next.data(), 4096, &transferred, 1000), 0);
    EXPECT_EQ(next[0], emu_test::counter_byte(8, c.next_offset - kStreamHeaderBytes));
    const auto bulk = bulk_log();
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[0].status, c.result == LIBUSB_ERROR_OVERFLOW ? -EOVERFLOW : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BabbleTest,
    ::testing::Values(BabbleCase{"ProBelowAPacket", Model::Pro, 1000, LIBUSB_ERROR_OVERFLOW, 0, 1024},
                      BabbleCase{"ProPacketsAndAPart", Model::Pro, 3 * 1024 + 100, LIBUSB_ERROR_OVERFLOW, 3072, 4096},
                      BabbleCase{"ProWholePackets", Model::Pro, 4096, 0, 4096, 4096},
                      BabbleCase{"LitePacketsAndAPart", Model::Lite, 512 + 100, LIBUSB_ERROR_OVERFLOW, 512, 1024}),
    [](const ::testing::TestParamInfo<BabbleCase>& info) { return std::string(info.param.name); });

TEST_F(EmulatedUsbTest, ControlTransfersTakeTheirLatency) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.control_latency = std::chrono::milliseconds(5);
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::uint32_t word = 0;
        ASSERT_EQ(emu_test::pro_read(pro.get(), kRegAuxHdr, word), 4);
    }
    // Each takes the latency give or take its jitter.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 20 * config.control_latency * (1.0 - config.control_jitter));
}

struct ControlRequest {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::vector<std::uint8_t> out;  // an OUT request's data
    std::uint16_t in_length = 0;
};

struct ControlReply {
    std::size_t position;  // of its request, in submission order
    libusb_transfer_status status;
    std::vector<std::uint8_t> in;
};

// Submits every request without waiting for any; the replies in the order
// libusb reported them.
std::vector<ControlReply> submit_together(libusb_context* context, libusb_device_handle* handle,
                                          const std::vector<ControlRequest>& requests) {
    struct Pending {
        std::vector<ControlReply>* replies;
        std::size_t position;
        std::vector<unsigned char> buffer;
    };
    std::vector<ControlReply> replies;
    std::vector<Pending> pending(requests.size());
    std::vector<libusb_transfer*> transfers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ControlRequest& r = requests[i];
        const bool in = (r.request_type & LIBUSB_ENDPOINT_IN) != 0;
        const auto length = static_cast<std::uint16_t>(in ? r.in_length : r.out.size());
        pending[i] = {&replies, i, std::vector<unsigned char>(LIBUSB_CONTROL_SETUP_SIZE + length)};
        unsigned char* buffer = pending[i].buffer.data();
        libusb_fill_control_setup(buffer, r.request_type, r.request, r.value, r.index, length);
        std::copy(r.out.begin(), r.out.end(), buffer + LIBUSB_CONTROL_SETUP_SIZE);
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_control_transfer(
            t, handle, buffer,
            [](libusb_transfer* done) {
                auto* p = static_cast<Pending*>(done->user_data);
                const unsigned char* data = libusb_control_transfer_get_data(done);
                p->replies->push_back({p->position, done->status, {data, data + done->actual_length}});
            },
            &pending[i], 2000);
        transfers.push_back(t);
    }
    for (libusb_transfer* t : transfers) {
        EXPECT_EQ(libusb_submit_transfer(t), 0);
    }
    for (int i = 0; i < 100 && replies.size() < requests.size(); ++i) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(context, &tv);
    }
    for (libusb_transfer* t : transfers) {
        libusb_free_transfer(t);
    }
    return replies;
}

struct ControlPipeCase {
    Model model;
    std::chrono::microseconds latency;
};

void PrintTo(const ControlPipeCase& c, std::ostream* os) {
    *os << (c.model == Model::Pro ? "Pro" : "Lite") << " at " << c.latency.count() << " us";
}

class ControlPipeTest : public EmulatedUsbTest, public ::testing::WithParamInterface<ControlPipeCase> {};

// Each control transfer's submission and completion, as the emulator tells
// them from its threads, which may outlive the test's body.
struct ControlSpans : std::enable_shared_from_this<ControlSpans> {
    struct Span {
        std::chrono::steady_clock::time_point submitted;
        std::chrono::steady_clock::time_point acted;
    };
    std::mutex mutex;
    std::vector<Span> all;

    void record_into(EmulatorConfig& config) {
        config.on_control_span = [self = shared_from_this()](auto submitted, auto acted) {
            std::lock_guard lock(self->mutex);
            self->all.push_back({submitted, acted});
        };
    }
};

// Endpoint 0 carries one transfer at a time: transfers submitted together
// reach the device and complete one after another, in submission order,
// each taking its latency but never less than the model's least.
TEST_P(ControlPipeTest, TransfersSubmittedTogetherTakeTurnsInOrder) {
    const ControlPipeCase c = GetParam();
    const auto told = std::make_shared<ControlSpans>();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(c.model));
    config.control_latency = c.latency;
    told->record_into(config);
    start_and_connect(config);
    emu_test::Handle handle = open_claimed(c.model == Model::Pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID);
    emulator().clear_transfer_log();
    // String descriptor reads, told apart by their language id.
    constexpr std::uint16_t kCount = 20;
    std::vector<ControlRequest> requests;
    for (std::uint16_t i = 0; i < kCount; ++i) {
        requests.push_back({LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8 | 1, i, {}, 255});
    }
    const auto replies = submit_together(context.get(), handle.get(), requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].position, i);
        EXPECT_EQ(replies[i].status, LIBUSB_TRANSFER_COMPLETED);
    }
    const auto log = transfer_log();
    ASSERT_EQ(log.size(), requests.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].index, i) << "acted in submission order";
    }
    const std::chrono::microseconds least =
        c.model == Model::Pro ? vexlo_emu::kProLeastControlLatency : vexlo_emu::kLiteLeastControlLatency;
    const auto each = std::max<std::chrono::duration<double, std::micro>>(
        least, c.latency * (1.0 - config.control_jitter));
    std::lock_guard lock(told->mutex);
    const std::vector<ControlSpans::Span>& spans = told->all;
    ASSERT_EQ(spans.size(), requests.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_GE(spans[i].acted - spans[i].submitted, each) << i;
        EXPECT_GE(spans[i].acted - spans[0].submitted, static_cast<double>(i + 1) * each) << i;
    }
}

// Below either model's least, and well above what a submission costs here,
// so that the transfers queue.
INSTANTIATE_TEST_SUITE_P(Latencies, ControlPipeTest,
                         ::testing::Values(ControlPipeCase{Model::Pro, std::chrono::microseconds(1)},
                                           ControlPipeCase{Model::Lite, std::chrono::microseconds(1)},
                                           ControlPipeCase{Model::Pro, std::chrono::milliseconds(2)},
                                           ControlPipeCase{Model::Lite, std::chrono::milliseconds(2)}),
                         [](const ::testing::TestParamInfo<ControlPipeCase>& info) {
                             return std::string(info.param.model == Model::Pro ? "Pro" : "Lite") +
                                    (info.param.latency < std::chrono::milliseconds(1) ? "Least" : "Queued");
                         });

// A header read queued behind the write that selects a block answers for
// that block, as the device answers when the read reaches it.
TEST_F(EmulatedUsbTest, AReadQueuedBehindAWriteSeesTheWrite) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emulator().clear_transfer_log();
    const std::uint8_t blocks[] = {kAuxSampleRate, kAuxVref, kAuxTestMode, kAuxChannel};
    std::vector<ControlRequest> requests;
    for (const std::uint8_t block : blocks) {
        requests.push_back({kVendorWriteType, kProWriteRequest, kRegAuxHdr, 0, {block, 0, 0, 0}});
        requests.push_back({kVendorReadType, kProReadRequest, kRegAuxHdr, 0, {}, 4});
    }
    const auto replies = submit_together(context.get(), pro.get(), requests);
    ASSERT_EQ(replies.size(), requests.size());
    const auto log = vendor_log();
    ASSERT_EQ(log.size(), requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].position, i);
        EXPECT_EQ(log[i].in, i % 2 == 1) << i;
        if (i % 2 == 1) {
            ASSERT_EQ(replies[i].in.size(), 4u);
            EXPECT_EQ(replies[i].in[0], blocks[i / 2]) << "read " << i / 2;
            EXPECT_EQ(log[i].data, replies[i].in);
        }
    }
}

// With a long latency a run starts, and a stop stops, a latency after its
// request was submitted: reads already waiting get nothing before the run's
// completion, and the stream goes on until the stop's.
TEST_F(EmulatedUsbTest, RunAndStopActWhenTheirTransfersComplete) {
    constexpr auto latency = std::chrono::milliseconds(20);
    constexpr double bytes_per_s = 40e6;  // 8 channels at 40 MHz
    constexpr std::uint64_t stop_after = 256 * 1024;
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.control_latency = latency;
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_select(pro.get(), kAuxChannel);
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData, 0xFF), 4);
    emu_test::pro_select(pro.get(), kAuxSampleRate);
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData, 0), 4);
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData + 4, 19), 4);

    struct Event {
        enum Kind { Bulk, Run, Stop } kind;
        std::uint64_t bytes;
    };
    struct Client {
        std::vector<Event> events;
        std::vector<std::uint8_t> stream;
        libusb_transfer* stop = nullptr;
        std::optional<std::size_t> stop_submitted;  // events before it
        std::uint64_t stream_at_stop = 0;
        bool stopped = false;
        int reading = 0;
    } client;
    const auto on_control = [](libusb_transfer* t) {
        auto* c = static_cast<Client*>(t->user_data);
        EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
        const bool stop = t == c->stop;
        c->events.push_back({stop ? Event::Stop : Event::Run, 0});
        c->stopped |= stop;
    };
    unsigned char run_setup[LIBUSB_CONTROL_SETUP_SIZE + 4] = {};
    unsigned char stop_setup[LIBUSB_CONTROL_SETUP_SIZE + 4] = {};
    const auto control = [&](unsigned char* buffer, std::uint32_t word) {
        libusb_fill_control_setup(buffer, kVendorWriteType, kProWriteRequest, kRegCtrl, 0, 4);
        buffer[LIBUSB_CONTROL_SETUP_SIZE] = static_cast<unsigned char>(word);
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_control_transfer(t, pro.get(), buffer, on_control, &client, 2000);
        return t;
    };
    libusb_transfer* run = control(run_setup, kCtrlRun);
    client.stop = control(stop_setup, kCtrlStop);

    std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(64 * 1024));
    std::vector<libusb_transfer*> reads;
    for (auto& buffer : buffers) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, pro.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
            [](libusb_transfer* done) {
                auto* c = static_cast<Client*>(done->user_data);
                c->events.push_back({Event::Bulk, static_cast<std::uint64_t>(done->actual_length)});
                c->stream.insert(c->stream.end(), done->buffer, done->buffer + done->actual_length);
                if (c->stopped || libusb_submit_transfer(done) != 0) {
                    --c->reading;
                }
                if (!c->stop_submitted && c->stream.size() >= stop_after) {
                    c->stop_submitted = c->events.size();
                    c->stream_at_stop = c->stream.size();
                    EXPECT_EQ(libusb_submit_transfer(c->stop), 0);
                }
            },
            &client, 5000);
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        ++client.reading;
        reads.push_back(t);
    }
    ASSERT_EQ(libusb_submit_transfer(run), 0);
    for (int i = 0; i < 100 && !client.stopped; ++i) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    ASSERT_TRUE(client.stopped);
    for (libusb_transfer* t : reads) {
        libusb_cancel_transfer(t);
    }
    for (int i = 0; i < 100 && client.reading > 0; ++i) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    ASSERT_EQ(client.reading, 0);
    // What the device still held after the stop.
    std::vector<unsigned char> held;
    for (int i = 0, r = 0; i < 10 && r == 0; ++i) {
        r = read_bulk(pro.get(), held, 200);
        client.stream.insert(client.stream.end(), held.begin(), held.end());
    }
    for (libusb_transfer* t : reads) {
        libusb_free_transfer(t);
    }
    libusb_free_transfer(run);
    libusb_free_transfer(client.stop);

    const auto& events = client.events;
    const auto run_done = std::ranges::find_if(events, [](const Event& e) { return e.kind == Event::Run; });
    const auto first_data = std::ranges::find_if(events, [](const Event& e) { return e.bytes > 0; });
    ASSERT_NE(run_done, events.end());
    EXPECT_LT(run_done, first_data) << "data before the run's completion";
    const auto stop_done = std::ranges::find_if(events, [](const Event& e) { return e.kind == Event::Stop; });
    ASSERT_TRUE(client.stop_submitted);
    const auto after_stop = events.begin() + static_cast<std::ptrdiff_t>(*client.stop_submitted);
    EXPECT_TRUE(std::any_of(after_stop, stop_done, [](const Event& e) { return e.bytes > 0; }))
        << "no data between the stop's submission and its completion";
    // It sampled for the stop's latency after its submission: at least
    // half of that, whatever the jitter.
    const auto sampled_after =
        static_cast<std::uint64_t>(bytes_per_s * std::chrono::duration<double>(latency).count() / 2);
    EXPECT_GE(client.stream.size(), client.stream_at_stop + sampled_after);
    expect_counter_stream({{LIBUSB_TRANSFER_COMPLETED, client.stream}}, 8, 'P');
}

// Both routes by which a request reaches the client's memory: directly, and
// through umockdev's copies, as for a client that cannot be identified.
class ClientMemoryRouteTest : public EmulatedUsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientMemoryRouteTest, ControlAndBulkDataComeBackWhole) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro, "ROUTE-1"));
    config.paced = false;
    config.direct_client_memory = GetParam();
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    EXPECT_EQ(emu_test::string_descriptor(pro.get(), 3), "ROUTE-1");
    const std::uint32_t header = emu_test::pro_select(pro.get(), kAuxSampleRate);
    EXPECT_EQ((header >> kAuxLengthShift) & kAuxLengthMask, 8u);
    std::uint32_t word = 0;
    ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData + 4, 7), 4);
    ASSERT_EQ(emu_test::pro_read(pro.get(), kRegAuxData + 4, word), 4);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(emu_test::pro_read(pro.get(), kRegCtrl, word), LIBUSB_ERROR_PIPE);

    emu_test::pro_run(pro.get(), 0xFFFF, 3);
    const auto completions = emu_test::stream(context.get(), pro.get(), 16, 65536 + 1024, 4u << 20);
    for (const auto& completion : completions) {
        ASSERT_EQ(completion.status, LIBUSB_TRANSFER_COMPLETED);
    }
    expect_counter_stream(completions, 16, 'P');
}

INSTANTIATE_TEST_SUITE_P(Routes, ClientMemoryRouteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Direct" : "ThroughUmockdev";
                         });

// Where a request's pointer leads to memory the client does not have.
enum class BadPointer { Urb, SetupPacket, OutData, InData, ReapSlot };

struct BadPointerCase {
    const char* name;
    BadPointer where;
    int submit_errno;  // 0: the submission succeeds
    int reap_errno;    // of reaping what was submitted
};

// A control transfer of 4 bytes at the Pro's aux header register.
void fill_header_transfer(usbdevfs_urb& urb, std::uint8_t* buffer, bool in) {
    const std::uint8_t request = in ? 0 : 1;
    const std::uint8_t setup[8] = {in ? kVendorReadType : kVendorWriteType, request, kRegAuxHdr, 0, 0, 0, 4, 0};
    std::memcpy(buffer, setup, sizeof setup);
    const std::uint8_t block[4] = {static_cast<std::uint8_t>(kAuxChannel), 0, 0, 0};
    if (!in) {
        std::memcpy(buffer + sizeof setup, block, sizeof block);
    }
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.buffer = buffer;
    urb.buffer_length = 12;
}

// Reaps the next URB once it has completed: 0, or the errno of the failure.
int reap_completed(int fd, void* slot) {
    for (int i = 0; i < 5000; ++i) {
        if (::ioctl(fd, USBDEVFS_REAPURBNDELAY, slot) == 0) {
            return 0;
        }
        if (errno != EAGAIN) {
            return errno;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return EAGAIN;
}

// When a discarded URB is not already complete.
enum class RunWhen { Never, BeforeDiscard, AfterDiscard };

struct CancelCase {
    const char* name;
    std::chrono::milliseconds latency;
    std::uint32_t urb_bytes;
    std::uint32_t divider;  // of the 800 MHz base clock, at 8 channels
    RunWhen run;
    int status;                 // that it comes back with
    std::uint32_t least_bytes;  // that it holds
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelTest : public EmulatedUsbTest, public ::testing::WithParamInterface<CancelCase> {};

// A discarded URB comes back once, as cancelled only after the cancel
// latency, with what it received meanwhile; or completed, if it filled first.
TEST_P(CancelTest, ADiscardedUrbComesBackOnceAfterTheCancelLatency) {
    const CancelCase c = GetParam();
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.cancel_latency = c.latency;
    start_and_connect(config);
    // Requests through libusb, the URB straight through usbfs, to see when it can be reaped.
    emu_test::Handle control = emu_test::open_device(context.get(), VEXLO_PRO_USB_PID);
    ASSERT_TRUE(control);
    emu_test::pro_select(control.get(), kAuxChannel);
    ASSERT_EQ(emu_test::pro_write(control.get(), kRegAuxData, 0xFF), 4);
    emu_test::pro_select(control.get(), kAuxSampleRate);
    ASSERT_EQ(emu_test::pro_write(control.get(), kRegAuxData + 4, c.divider), 4);
    const int fd = ::open("/dev/bus/usb/001/002", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned interface = VEXLO_USB_INTERFACE;
    ASSERT_EQ(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    std::vector<std::uint8_t> buffer(c.urb_bytes);
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = VEXLO_BULK_IN_EP;
    urb.buffer = buffer.data();
    urb.buffer_length = static_cast<int>(buffer.size());
    ASSERT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    if (c.run == RunWhen::BeforeDiscard) {
        ASSERT_EQ(emu_test::pro_write(control.get(), kRegCtrl, kCtrlRun), 4);
    }
    const auto discarded = std::chrono::steady_clock::now();
    ASSERT_EQ(::ioctl(fd, USBDEVFS_DISCARDURB, &urb), 0);
    if (c.run == RunWhen::AfterDiscard) {
        ASSERT_EQ(emu_test::pro_write(control.get(), kRegCtrl, kCtrlRun), 4);
    }
    void* slot = nullptr;
    if (c.latency.count() == 0) {
        ASSERT_EQ(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &slot), 0) << "back as soon as discarded";
    } else {
        ASSERT_EQ(reap_completed(fd, &slot), 0);
    }
    if (c.status == -ENOENT) {
        EXPECT_GE(std::chrono::steady_clock::now() - discarded, c.latency);
    }
    EXPECT_EQ(slot, &urb);
    EXPECT_EQ(urb.status, c.status);
    EXPECT_GE(urb.actual_length, static_cast<int>(c.least_bytes));
    EXPECT_EQ(urb.actual_length % 1024, 0) << "whole SuperSpeed packets";
    if (urb.actual_length > 0) {
        expect_counter_stream(
            {{LIBUSB_TRANSFER_COMPLETED, {buffer.begin(), buffer.begin() + urb.actual_length}}}, 8, 'P');
    }
    std::this_thread::sleep_until(discarded + c.latency + std::chrono::milliseconds(20));
    EXPECT_EQ(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &slot) == 0 ? 0 : errno, EAGAIN) << "it came back once";
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelTest,
    ::testing::Values(CancelCase{"AtOnce", std::chrono::milliseconds(0), 1 << 20, 799, RunWhen::Never, -ENOENT, 0},
                      CancelCase{"Idle", std::chrono::milliseconds(100), 1 << 20, 799, RunWhen::Never, -ENOENT, 0},
                      // 1 MB/s: some 100 kB in the latency, far from full.
                      CancelCase{"ReceivingMeanwhile", std::chrono::milliseconds(100), 1 << 20, 799,
                                 RunWhen::BeforeDiscard, -ENOENT, 50'000},
                      // 40 MB/s: full within 2 ms.
                      CancelCase{"CompletingMeanwhile", std::chrono::milliseconds(100), 64 << 10, 19,
                                 RunWhen::AfterDiscard, 0, 64 << 10}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// A client that closes the node while a URB of its is being cancelled loses
// it with its other URBs: its memory and claim go, and nothing of it reaches
// the next client.
TEST_F(EmulatedUsbTest, AClosedClientLosesAUrbBeingCancelled) {
    constexpr auto latency = std::chrono::milliseconds(100);
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro));
    config.cancel_latency = latency;
    // One URB of 1.5 MiB fits, two do not.
    config.usbfs_limit = 2 << 20;
    start_and_connect(config);
    std::vector<std::uint8_t> buffer(3 << 19);
    const auto submit = [&](int fd, usbdevfs_urb& urb) {
        urb = {};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = VEXLO_BULK_IN_EP;
        urb.buffer = buffer.data();
        urb.buffer_length = static_cast<int>(buffer.size());
        return ::ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0 ? 0 : errno;
    };
    unsigned interface = VEXLO_USB_INTERFACE;
    const int first = ::open("/dev/bus/usb/001/002", O_RDWR);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::ioctl(first, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    usbdevfs_urb lost{};
    ASSERT_EQ(submit(first, lost), 0);
    ASSERT_EQ(::ioctl(first, USBDEVFS_DISCARDURB, &lost), 0);
    const auto discarded = std::chrono::steady_clock::now();
    ::close(first);

    const int next = ::open("/dev/bus/usb/001/002", O_RDWR);
    ASSERT_GE(next, 0);
    int claimed = EBUSY;
    for (int i = 0; i < 100 && claimed == EBUSY; ++i) {
        claimed = ::ioctl(next, USBDEVFS_CLAIMINTERFACE, &interface) == 0 ? 0 : errno;
        if (claimed == EBUSY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(claimed, 0);
    usbdevfs_urb own{};
    EXPECT_EQ(submit(next, own), 0) << "the closed client's URB still holds its memory";
    std::this_thread::sleep_until(discarded + latency + std::chrono::milliseconds(20));
    void* slot = nullptr;
    EXPECT_EQ(::ioctl(next, USBDEVFS_REAPURBNDELAY, &slot) == 0 ? 0 : errno, EAGAIN);
    ASSERT_EQ(::ioctl(next, USBDEVFS_DISCARDURB, &own), 0);
    ASSERT_EQ(reap_completed(next, &slot), 0);
    EXPECT_EQ(slot, &own);
    EXPECT_EQ(own.status, -ENOENT);
    ::close(next);
}

// As the kernel's copies: a pointer that leads nowhere fails the request
// with EFAULT, and a reap that cannot hand a URB back has still taken it.
// A good transfer before and after each shows its data and status whole
// before the reap returns.
TEST_F(EmulatedUsbTest, BadPointersInRequestsGetEfault) {
    start_one(vexlo_emu::device_config(Model::Pro));
    const int fd = ::open("/dev/bus/usb/001/002", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned interface = VEXLO_USB_INTERFACE;
    ASSERT_EQ(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    // Two pages, the second given back: its first byte has nothing behind it.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* mapped = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::munmap(mapped + page, page), 0);
    std::uint8_t* const unmapped = mapped + page;

    // Selects the channel block and reads the header back.
    const auto good_header_read = [&](const std::string& when) {
        for (const bool in : {false, true}) {
            usbdevfs_urb urb;
            std::uint8_t buffer[12];
            std::memset(buffer, 0xEE, sizeof buffer);
            fill_header_transfer(urb, buffer, in);
            ASSERT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0) << when;
            void* slot = nullptr;
            ASSERT_EQ(reap_completed(fd, &slot), 0) << when;
            EXPECT_EQ(slot, &urb) << when;
            EXPECT_EQ(urb.status, 0) << when;
            EXPECT_EQ(urb.actual_length, 4) << when;
            if (in) {
                std::uint32_t header = 0;
                std::memcpy(&header, buffer + 8, sizeof header);
                EXPECT_EQ(header, kAuxReadyBit | (4u << kAuxLengthShift) | kAuxChannel) << when;
            }
        }
    };
    // The first submission identifies the client; the cases then take the direct route.
    good_header_read("first");

    const BadPointerCase cases[] = {
        {"URB", BadPointer::Urb, EFAULT, 0},
        {"setup packet", BadPointer::SetupPacket, EFAULT, 0},
        {"OUT data past the setup packet", BadPointer::OutData, EFAULT, 0},
        {"IN data past the setup packet", BadPointer::InData, 0, EFAULT},
        {"reap slot", BadPointer::ReapSlot, 0, EFAULT},
    };
    for (const BadPointerCase& c : cases) {
        usbdevfs_urb urb;
        std::uint8_t buffer[12] = {};
        fill_header_transfer(urb, buffer, c.where != BadPointer::OutData);
        void* submitted = &urb;
        void* slot = &submitted;
        switch (c.where) {
        case BadPointer::Urb:
            submitted = unmapped;
            break;
        case BadPointer::SetupPacket:
            urb.buffer = unmapped;
            break;
        case BadPointer::OutData:
        case BadPointer::InData:
            std::memcpy(unmapped - 8, buffer, 8);
            urb.buffer = unmapped - 8;
            break;
        case BadPointer::ReapSlot:
            slot = unmapped;
            break;
        }
        const int submitted_result = ::ioctl(fd, USBDEVFS_SUBMITURB, submitted);
        EXPECT_EQ(submitted_result == 0 ? 0 : errno, c.submit_errno) << c.name;
        if (submitted_result == 0) {
            EXPECT_EQ(reap_completed(fd, slot), c.reap_errno) << c.name;
        }
        EXPECT_EQ(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &submitted) == 0 ? 0 : errno, EAGAIN)
            << c.name << ": nothing left to reap";
        good_header_read(c.name);
    }
    ::munmap(mapped, page);
    ::close(fd);
}

TEST_F(EmulatedUsbTest, ClockFaultsShowInTheSampleRateBlock) {
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Pro, "STUCK"));
    config.devices.push_back(vexlo_emu::device_config(Model::Pro, "ZERO"));
    ASSERT_TRUE(config.devices[0].faults.add("clock-index-stuck").ok());
    ASSERT_TRUE(config.devices[1].faults.add("base-clock-zero").ok());
    start_and_connect(config);
    struct Expected {
        const char* serial;
        std::uint32_t after_selecting_index_1;  // first word: index, base clock in MHz
    };
    for (const Expected& e : {Expected{"STUCK", 800u << 16}, Expected{"ZERO", 1u}}) {
        emu_test::Handle pro = emu_test::open_device(context.get(), VEXLO_PRO_USB_PID, e.serial);
        ASSERT_TRUE(pro) << e.serial;
        ASSERT_EQ(libusb_claim_interface(pro.get(), 0), 0);
        emu_test::pro_select(pro.get(), kAuxSampleRate);
        ASSERT_EQ(emu_test::pro_write(pro.get(), kRegAuxData, 1), 4);
        std::uint32_t word = 0;
        ASSERT_EQ(emu_test::pro_read(pro.get(), kRegAuxData, word), 4);
        EXPECT_EQ(word, e.after_selecting_index_1) << e.serial;
    }
}

TEST_F(EmulatedUsbTest, StallFaultHaltsTheEndpointUntilCleared) {
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add("stall:100004").ok());
    start_one(device, false);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    emu_test::pro_run(pro.get(), 0xFF, 3);
    const auto completions = emu_test::stream(context.get(), pro.get(), 4, 65536, 1 << 20);
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().status, LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(bytes_in(completions), 100004u);
    std::vector<unsigned char> buffer(4096);
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(pro.get(), VEXLO_BULK_IN_EP, buffer.data(), 4096, &transferred, 500),
              LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(pro.get(), VEXLO_BULK_IN_EP), 0);
    EXPECT_EQ(libusb_bulk_transfer(pro.get(), VEXLO_BULK_IN_EP, buffer.data(), 4096, &transferred, 500), 0);
    EXPECT_EQ(transferred, 4096);
    EXPECT_EQ(buffer[0], emu_test::counter_byte(8, 100004 - kStreamHeaderBytes)) << "the stream goes on where it stopped";
}

TEST_F(EmulatedUsbTest, UnplugFaultDisconnectsTheDevice) {
    DeviceConfig device = vexlo_emu::device_config(Model::Lite);
    ASSERT_TRUE(device.faults.add("unplug:50000").ok());
    EmulatorConfig config;
    config.devices.push_back(std::move(device));
    config.paced = false;
    // A slow client's reads may come later than the stop delay; the Lite
    // must not stop for that before it is unplugged.
    config.lite_stop_after = std::chrono::seconds(5);
    start_and_connect(config);
    emu_test::Handle lite = open_claimed(VEXLO_LITE_USB_PID);
    ASSERT_EQ(emu_test::lite_run(lite.get(), 40, 8), 4);
    const auto completions = emu_test::stream(context.get(), lite.get(), 4, 16384, 1 << 20);
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(bytes_in(completions), 50000u);
    EXPECT_EQ(emu_test::lite_run(lite.get(), 40, 8), LIBUSB_ERROR_NO_DEVICE);
    lite.reset();
    // A fresh look at the bus no longer finds it, once the emulator has taken
    // it out of the testbed (which it does on its own thread).
    bool found = true;
    for (int i = 0; i < 50 && found; ++i) {
        context = emu_test::make_context();
        found = emu_test::open_device(context.get(), VEXLO_LITE_USB_PID) != nullptr;
        if (found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_FALSE(found);
}

TEST_F(EmulatedUsbTest, AuxFaultsShowInTheMailbox) {
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add("aux-never-ready:3").ok());
    ASSERT_TRUE(device.faults.add("aux-wrong:1").ok());
    start_one(device);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    EXPECT_FALSE(emu_test::pro_select(pro.get(), kAuxVref, 20) & kAuxReadyBit);
    EXPECT_TRUE(emu_test::pro_select(pro.get(), kAuxTestMode) & kAuxReadyBit);
    emu_test::pro_select(pro.get(), kAuxChannel);
    std::uint32_t word = 0;
    emu_test::pro_read(pro.get(), kRegAuxData, word);
    EXPECT_EQ(word, 0xFFFFu) << "right before a write";
    emu_test::pro_write(pro.get(), kRegAuxData, 0xFF);
    emu_test::pro_read(pro.get(), kRegAuxData, word);
    EXPECT_NE(word, 0xFFu);
}

TEST_F(EmulatedUsbTest, AuxWrongWithACountHitsThatWriteOnly) {
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add("aux-wrong:3:2").ok());
    start_one(device);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    for (const std::uint32_t vref : {300u, 301u, 302u}) {
        SCOPED_TRACE(vref);
        emu_test::pro_select(pro.get(), kAuxVref);
        emu_test::pro_write(pro.get(), kRegAuxData, vref);
        std::uint32_t word = 0;
        emu_test::pro_read(pro.get(), kRegAuxData, word);
        EXPECT_EQ(word == vref, vref != 301u);
    }
}

TEST_F(EmulatedUsbTest, ControlFailFaultStallsTheChosenRequest) {
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add("control-fail:4:2").ok());
    start_one(device);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    EXPECT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    EXPECT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlRun), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emu_test::pro_write(pro.get(), kRegCtrl, kCtrlStop), 4);
    const auto log = vendor_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].status, -EPIPE);
}

struct SubmitFailCase {
    const char* name;
    const char* fault;
    bool bulk;
    std::vector<int> results;  // of the transfers in turn
};

void PrintTo(const SubmitFailCase& c, std::ostream* os) {
    *os << c.name;
}

class SubmitFailTest : public EmulatedUsbTest, public ::testing::WithParamInterface<SubmitFailCase> {};

// The chosen submissions on the endpoint are refused as the kernel refuses
// them: nothing reaches the device, no data is taken from the stream, and
// the usbfs memory they took is given back.
TEST_P(SubmitFailTest, RefusesTheChosenSubmissionsWithIoErrors) {
    const SubmitFailCase& c = GetParam();
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add(c.fault).ok());
    EmulatorConfig config;
    config.devices.push_back(device);
    // One read at a time fits: a refused one that kept its memory would fail the next.
    config.usbfs_limit = 100000;
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    if (c.bulk) {
        emu_test::pro_run(pro.get(), 0xFF, 79);  // 8 channels at 10 MHz
    }
    emulator().clear_transfer_log();
    std::vector<unsigned char> stream;
    std::vector<int> results;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        if (c.bulk) {
            std::vector<unsigned char> buffer(65536);
            int transferred = 0;
            results.push_back(libusb_bulk_transfer(pro.get(), VEXLO_BULK_IN_EP, buffer.data(), 65536, &transferred, 1000));
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + transferred);
        } else {
            // Each selects its own block, so that the log tells them apart.
            results.push_back(emu_test::pro_write(pro.get(), kRegAuxHdr, static_cast<std::uint32_t>(i)));
        }
    }
    EXPECT_EQ(results, c.results);
    const auto log = c.bulk ? bulk_log() : vendor_log();
    ASSERT_EQ(log.size(), c.results.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].status, c.results[i] == LIBUSB_ERROR_IO ? -EIO : 0) << i;
        if (!c.bulk) {
            EXPECT_EQ(log[i].data.empty(), c.results[i] == LIBUSB_ERROR_IO) << i;
        }
    }
    if (c.bulk) {
        expect_counter_stream({{LIBUSB_TRANSFER_COMPLETED, stream}}, 8, 'P');
    } else {
        // The last write that went through selected its block.
        std::uint32_t header = 0;
        ASSERT_EQ(emu_test::pro_read(pro.get(), kRegAuxHdr, header), 4);
        const auto last = std::find(c.results.rbegin(), c.results.rend(), 4);
        ASSERT_NE(last, c.results.rend());
        EXPECT_EQ(header & 0xFF, static_cast<std::uint32_t>(c.results.rend() - last - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitFailTest,
    ::testing::Values(
        SubmitFailCase{"ControlOnce", "submit-fail:0:2", false, {4, LIBUSB_ERROR_IO, 4}},
        SubmitFailCase{"ControlTwiceEndingLast", "submit-fail:0:3:2", false, {4, 4, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}},
        SubmitFailCase{"BulkTwice", "submit-fail:0x81:2:2", true, {0, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ControlDelayCase {
    const char* name;
    const char* fault;
    std::vector<bool> held_up;  // of the header reads in turn
};

void PrintTo(const ControlDelayCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlDelayTest : public EmulatedUsbTest, public ::testing::WithParamInterface<ControlDelayCase> {};

// The chosen request completes the delay later than its latency, and as the
// pipe takes one transfer at a time, every transfer behind it waits for it.
TEST_P(ControlDelayTest, TheChosenRequestAndThoseBehindItWait) {
    const ControlDelayCase& c = GetParam();
    constexpr auto delay = std::chrono::milliseconds(150);
    const auto told = std::make_shared<ControlSpans>();
    DeviceConfig device = vexlo_emu::device_config(Model::Pro);
    ASSERT_TRUE(device.faults.add(c.fault).ok());
    EmulatorConfig config;
    config.devices.push_back(device);
    told->record_into(config);
    start_and_connect(config);
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    // Header reads, each followed by a data window read at another address.
    std::vector<ControlRequest> requests;
    for (std::size_t i = 0; i < c.held_up.size(); ++i) {
        requests.push_back({kVendorReadType, kProReadRequest, kRegAuxHdr, 0, {}, 4});
        requests.push_back({kVendorReadType, kProReadRequest, kRegAuxData, 0, {}, 4});
    }
    const auto replies = submit_together(context.get(), pro.get(), requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].position, i);
        EXPECT_EQ(replies[i].status, LIBUSB_TRANSFER_COMPLETED);
    }
    std::lock_guard lock(told->mutex);
    const std::vector<ControlSpans::Span>& spans = told->all;
    ASSERT_EQ(spans.size(), requests.size());
    int held_so_far = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(i);
        const bool held = i % 2 == 0 && c.held_up[i / 2];
        held_so_far += held;
        if (held) {
            EXPECT_GE(spans[i].acted - spans[i].submitted, delay);
        }
        EXPECT_GE(spans[i].acted - spans[0].submitted, held_so_far * delay);
        if (held_so_far == 0) {
            EXPECT_LT(spans[i].acted - spans[i].submitted, delay) << "nothing held it up";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlDelayTest,
    ::testing::Values(ControlDelayCase{"Second", "control-delay:12:150:2", {false, true, false}},
                      ControlDelayCase{"Every", "control-delay:12:150", {true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a Lite holds once it has stopped by itself goes to the next read; as
// after a Pro's stop, a short packet ends it, or nothing does and the read
// times out holding whole packets of it.
class LiteStopEndTest : public EmulatedUsbTest, public ::testing::WithParamInterface<vexlo_emu::StopEnd> {};

TEST_P(LiteStopEndTest, ALiteStopsWhenTheHostStopsReadingAndItsDataDrains) {
    const bool short_end = GetParam() == vexlo_emu::StopEnd::Short;
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Lite));
    config.lite_stop_after = std::chrono::milliseconds(100);
    config.stop_end = GetParam();
    start_and_connect(config);
    emu_test::Handle lite = open_claimed(VEXLO_LITE_USB_PID);
    ASSERT_EQ(emu_test::lite_run(lite.get(), 8, 8), 4);
    const auto completions = emu_test::stream(context.get(), lite.get(), 4, 16384, 200000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<unsigned char> drain;
    EXPECT_EQ(read_bulk(lite.get(), drain, 300), short_end ? 0 : LIBUSB_ERROR_TIMEOUT);
    if (!short_end) {
        EXPECT_EQ(drain.size() % 512, 0u) << "whole high-speed packets";
    }
    // It kept sampling for about the stop delay after the last read, not longer.
    EXPECT_GT(drain.size(), 0u);
    EXPECT_LE(drain.size(), 1u << 20);
    if (!drain.empty()) {
        EXPECT_EQ(drain[0], emu_test::counter_byte(8, bytes_in(completions) - kStreamHeaderBytes));
    }
    std::vector<unsigned char> rest;
    EXPECT_EQ(read_bulk(lite.get(), rest, 100), LIBUSB_ERROR_TIMEOUT) << "it holds nothing more to send";
    EXPECT_TRUE(rest.empty());
}

INSTANTIATE_TEST_SUITE_P(StopEnds, LiteStopEndTest,
                         ::testing::Values(vexlo_emu::StopEnd::None, vexlo_emu::StopEnd::Short),
                         [](const ::testing::TestParamInfo<vexlo_emu::StopEnd>& info) {
                             return info.param == vexlo_emu::StopEnd::Short ? "Short" : "None";
                         });

// Only reads keep a Lite sampling: a control transfer after the last read
// neither delays its stop nor adds to what it then holds.
TEST_F(EmulatedUsbTest, ALiteStopsItsStopDelayAfterTheLastReadWhateverControlTransfersFollow) {
    constexpr auto stop_delay = std::chrono::milliseconds(200);
    constexpr unsigned rate_mhz = 4;  // 8 channels: 4 MB/s, 800 KB in the stop delay
    EmulatorConfig config;
    config.devices.push_back(vexlo_emu::device_config(Model::Lite));
    config.lite_stop_after = stop_delay;
    // What it holds ends with a short packet, so that one read shows all of it.
    config.stop_end = vexlo_emu::StopEnd::Short;
    start_and_connect(config);
    emu_test::Handle lite = open_claimed(VEXLO_LITE_USB_PID);
    const auto run_requested = std::chrono::steady_clock::now();
    ASSERT_EQ(emu_test::lite_run(lite.get(), rate_mhz, 8), 4);
    std::vector<unsigned char> buffer(4 << 20);
    int transferred = 0;
    ASSERT_EQ(libusb_bulk_transfer(lite.get(), VEXLO_BULK_IN_EP, buffer.data(), 16384, &transferred, 1000), 0);
    const auto last_read = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(last_read + stop_delay / 2);
    EXPECT_FALSE(emu_test::string_descriptor(lite.get(), 1).empty());
    std::this_thread::sleep_until(last_read + stop_delay * 13 / 10);

    const int r = libusb_bulk_transfer(lite.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
                                       &transferred, 100);
    EXPECT_EQ(r, 0) << "a Lite still streaming fills the read or lets it time out";
    const std::uint64_t sampled = rate_mhz * 1'000'000ull * stop_delay.count() / 1000;
    // Besides what it sampled, it holds what the read left behind of what it
    // had sampled until then: a little, unless a loaded machine made the read
    // late (at 8 channels, rate_mhz bytes per microsecond).
    const auto until_read = std::chrono::duration_cast<std::chrono::microseconds>(last_read - run_requested);
    const std::uint64_t left_behind = rate_mhz * static_cast<std::uint64_t>(until_read.count());
    EXPECT_LE(static_cast<std::uint64_t>(transferred), sampled + std::max(left_behind, sampled / 4));
    EXPECT_GE(static_cast<std::uint64_t>(transferred), sampled);
}

TEST_F(EmulatedUsbTest, IdleWaitingTransfersCostNearlyNoCpu) {
    start_one(vexlo_emu::device_config(Model::Pro));
    emu_test::Handle pro = open_claimed(VEXLO_PRO_USB_PID);
    std::vector<std::vector<unsigned char>> buffers(16, std::vector<unsigned char>(1 << 19));
    std::vector<libusb_transfer*> transfers;
    for (auto& buffer : buffers) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, pro.get(), VEXLO_BULK_IN_EP, buffer.data(), static_cast<int>(buffer.size()),
                                  [](libusb_transfer*) {}, nullptr, 0);
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        transfers.push_back(t);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& u) {
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // Busy polling would take most of the second; idle takes a few milliseconds.
    EXPECT_LT(cpu(after) - cpu(before), 0.25);
    for (libusb_transfer* t : transfers) {
        libusb_cancel_transfer(t);
    }
    for (int i = 0; i < 5; ++i) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout(context.get(), &tv);
    }
    for (libusb_transfer* t : transfers) {
        libusb_free_transfer(t);
    }
}

}  // namespace
