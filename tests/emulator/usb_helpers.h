#pragma once

// libusb-side helpers for the emulator's tests: what a host program does.

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu_test {

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

struct HandleDeleter {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

Context make_context();
// Opens the first device with this product id (and serial, if given); null if none.
Handle open_device(libusb_context* context, std::uint16_t product_id, const std::string& serial = "");
std::string string_descriptor(libusb_device_handle* handle, std::uint8_t index);

// One 4-byte vendor transfer; the libusb result.
int pro_write(libusb_device_handle* handle, std::uint16_t address, std::uint32_t word);
int pro_read(libusb_device_handle* handle, std::uint16_t address, std::uint32_t& word);
int lite_run(libusb_device_handle* handle, unsigned rate_mhz, unsigned channels);
// Selects an aux block and polls its header until ready (at most polls reads); the last header.
std::uint32_t pro_select(libusb_device_handle* handle, std::uint32_t block, unsigned polls = 6);
// Sets channel mask and divider (base clock index 0) through the aux mailbox and starts sampling.
void pro_run(libusb_device_handle* handle, std::uint32_t mask, std::uint32_t divider);

struct Completion {
    libusb_transfer_status status;
    std::vector<std::uint8_t> data;
};

// Keeps `in_flight` bulk-IN transfers of `size` bytes submitted until
// `total` bytes have completed (or a transfer ends other than COMPLETED or
// TIMED_OUT); returns every completion in the order libusb reported them.
std::vector<Completion> stream(libusb_context* context, libusb_device_handle* handle, int in_flight,
                               int size, std::uint64_t total, unsigned timeout_ms = 5000);

// Byte i of the counter signal's stream after the 4-byte header.
std::uint8_t counter_byte(unsigned channels, std::uint64_t i);

}  // namespace emu_test
