/*
 * libusb helpers that act as a host program for the emulator tests. They create a context, find
 * and open a device by vendor id, product id and serial, and move single 4-byte vendor register
 * words. pro_select and pro_run build on these to drive the Pro's aux mailbox in a fixed order.
 * stream keeps several bulk-IN transfers resubmitting through on_transfer and a shared StreamState
 * until enough bytes have been requested. counter_byte gives the expected stream byte.
 */
#include "usb_helpers.h"

#include <gtest/gtest.h>

#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace emu_test {

using namespace vexlo_emu::wire;

Context make_context() {
    libusb_context* context = nullptr;
    // EXPECT, not ASSERT: a failed init is recorded as a test failure without ending the test.
    EXPECT_EQ(libusb_init(&context), 0);
    return Context(context);
}

std::string string_descriptor(libusb_device_handle* handle, std::uint8_t index) {
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    // A negative libusb result gives an empty string.
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(text), n);
}

Handle open_device(libusb_context* context, std::uint16_t product_id, const std::string& serial) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    Handle found;
    // !found ends the scan at the first match. A device that is opened but does not match is
    // closed when opened leaves scope.
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        if (descriptor.idVendor != VEXLO_USB_VID || descriptor.idProduct != product_id) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != 0) {
            continue;
        }
        Handle opened(handle);
        // An empty serial matches any device with the product id.
        if (serial.empty() || string_descriptor(handle, descriptor.iSerialNumber) == serial) {
            found = std::move(opened);
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

int pro_write(libusb_device_handle* handle, std::uint16_t address, std::uint32_t word) {
    // Little-endian: word 0x0000010C is sent as 0C 01 00 00.
    unsigned char data[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                             static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    // wValue carries the register address and the timeout is 500 ms. The result is 4 on success or
    // a negative libusb error.
    return libusb_control_transfer(handle, kVendorWriteType, kProWriteRequest, address, 0, data, 4, 500);
}

int pro_read(libusb_device_handle* handle, std::uint16_t address, std::uint32_t& word) {
    unsigned char data[4] = {};
    const int r = libusb_control_transfer(handle, kVendorReadType, kProReadRequest, address, 0, data, 4, 500);
    // data starts zeroed, so a failed read yields word 0. data[3] is widened before the 24-bit
    // shift so it never shifts into int's sign bit.
    word = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    return r;
}

int lite_run(libusb_device_handle* handle, unsigned rate_mhz, unsigned channels) {
    // Bytes 0 and 1 hold the rate, little-endian; byte 2 holds the channel count; byte 3 is zero.
    unsigned char data[4] = {static_cast<unsigned char>(rate_mhz), static_cast<unsigned char>(rate_mhz >> 8),
                             static_cast<unsigned char>(channels), 0};
    return libusb_control_transfer(handle, kVendorWriteType, kLiteRunRequest, 0, 0, data, 4, 500);
}

std::uint32_t pro_select(libusb_device_handle* handle, std::uint32_t block, unsigned polls) {
    EXPECT_EQ(pro_write(handle, kRegAuxHdr, block), 4);
    std::uint32_t header = 0;
    // Polls up to polls times and stops at the ready bit. If it never shows, the last header comes
    // back with it clear, and polls of 0 returns 0.
    for (unsigned i = 0; i < polls; ++i) {
        EXPECT_EQ(pro_read(handle, kRegAuxHdr, header), 4);
        if (header & kAuxReadyBit) {
            break;
        }
    }
    return header;
}

// Order matters: each data write goes to the block selected just before it. Word 0 of the
// sample-rate block selects clock index 0, the divider goes in the second word at kRegAuxData + 4,
// and the run comes last.
void pro_run(libusb_device_handle* handle, std::uint32_t mask, std::uint32_t divider) {
    pro_select(handle, kAuxChannel);
    EXPECT_EQ(pro_write(handle, kRegAuxData, mask), 4);
    pro_select(handle, kAuxSampleRate);
    EXPECT_EQ(pro_write(handle, kRegAuxData, 0), 4);
    EXPECT_EQ(pro_write(handle, kRegAuxData + 4, divider), 4);
    EXPECT_EQ(pro_write(handle, kRegCtrl, kCtrlRun), 4);
}

namespace {

struct StreamState {
    std::vector<Completion> completions;
    std::uint64_t total = 0;
    // requested counts bytes submitted so far and can pass wanted by up to one transfer size.
    std::uint64_t wanted = 0;
    std::uint64_t requested = 0;
    // Transfers not yet back for good; stream waits until this reaches zero.
    int active = 0;
    bool failed = false;
    int size = 0;
};

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    auto* state = static_cast<StreamState*>(transfer->user_data);
    state->completions.push_back({transfer->status, std::vector<std::uint8_t>(transfer->buffer,
                                                                              transfer->buffer + transfer->actual_length)});
    state->total += transfer->actual_length;
    // A timed-out transfer keeps any partial data and does not stop the stream.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED && transfer->status != LIBUSB_TRANSFER_TIMED_OUT) {
        state->failed = true;
    }
    // Resubmits while more bytes are wanted. For example, total 12 MiB at size 66560 takes 190
    // submissions, ending with requested 12646400.
    if (!state->failed && state->requested < state->wanted && libusb_submit_transfer(transfer) == 0) {
        state->requested += state->size;
        return;
    }
    // A transfer not resubmitted is done; the wait loop in stream ends when none are left.
    --state->active;
}

}  // namespace

std::vector<Completion> stream(libusb_context* context, libusb_device_handle* handle, int in_flight, int size,
                               std::uint64_t total, unsigned timeout_ms) {
    StreamState state;
    state.wanted = total;
    state.size = size;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<libusb_transfer*> transfers;
    // Stops early once total is covered: total 4096 at size 4096 submits one transfer even if
    // in_flight is 16.
    for (int i = 0; i < in_flight && state.requested < total; ++i) {
        buffers.push_back(std::make_unique<unsigned char[]>(size));
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, VEXLO_BULK_IN_EP, buffers.back().get(), size, on_transfer, &state,
                                  timeout_ms);
        // Pushed before submitting, so a transfer whose submission failed is still freed below.
        transfers.push_back(transfer);
        if (libusb_submit_transfer(transfer) != 0) {
            ADD_FAILURE() << "submit failed";
            break;
        }
        state.requested += size;
        ++state.active;
    }
    while (state.active > 0) {
        timeval tv{1, 0};
        libusb_handle_events_timeout(context, &tv);
    }
    // Freed only after active reaches zero, so no callback can still touch a freed transfer or its
    // buffer.
    for (libusb_transfer* transfer : transfers) {
        libusb_free_transfer(transfer);
    }
    return state.completions;
}

std::uint8_t counter_byte(unsigned channels, std::uint64_t i) {
    switch (channels) {
    // 2 channels: four 2-bit samples per byte count 0 to 3, so every byte is 0xE4.
    case 2:
        return 0xE4;
    case 4:
        // 4 channels: sample 2i in the low nibble and 2i+1 in the high one. For example, i = 3
        // gives samples 6 and 7, which is 0x76.
        return static_cast<std::uint8_t>(((2 * i) & 0xF) | (((2 * i + 1) & 0xF) << 4));
    case 8:
        return static_cast<std::uint8_t>(i);
    default:
        // Any other count is treated as 16 channels, two bytes per sample, little-endian. For
        // example, i = 513 is the high byte of sample 256, which is 0x01. The uint8 cast wraps the
        // sample at 65536.
        return static_cast<std::uint8_t>(i % 2 == 0 ? (i / 2) & 0xFF : (i / 2) >> 8);
    }
}

}  // namespace emu_test
