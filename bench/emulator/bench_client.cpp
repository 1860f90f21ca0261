// The libusb side of the emulator benchmark: streams from the first VexloPro
// (16 channels at 200 MHz, 400 MB/s of samples) with 16 transfers in flight
// and prints "bytes seconds cpu_seconds" for itself; or, with "control N",
// reads the aux header N times with synchronous control transfers and
// prints "N seconds cpu_seconds".

#include <libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace {

using namespace vexlo_emu::wire;

// Shared by every transfer through user_data; callbacks run inside libusb_handle_events_timeout on
// the main thread, so no lock is taken. requested counts bytes submitted and stops growing once it
// reaches wanted, overshooting by less than one transfer: with 4 MiB transfers and wanted 1024
// MiB, submissions stop at exactly 1024 MiB.
struct State {
    std::uint64_t wanted = 0;
    std::uint64_t received = 0;
    std::uint64_t requested = 0;
    // Transfers still in flight; the event loop in main runs until this is zero.
    int active = 0;
    int size = 0;
    bool failed = false;
};

// Resubmits the same transfer, with its own buffer, while no transfer has failed and fewer than
// wanted bytes are requested; otherwise it retires. A resubmission that fails also retires the
// transfer but does not set failed.
void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    auto* state = static_cast<State*>(transfer->user_data);
    state->received += transfer->actual_length;
    // One failed status stops every transfer from resubmitting at its next completion.
    state->failed |= transfer->status != LIBUSB_TRANSFER_COMPLETED;
    if (!state->failed && state->requested < state->wanted && libusb_submit_transfer(transfer) == 0) {
        state->requested += state->size;
        return;
    }
    --state->active;
}

bool write_word(libusb_device_handle* handle, std::uint16_t address, std::uint32_t word) {
    // The word goes out least significant byte first.
    unsigned char data[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                             static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    return libusb_control_transfer(handle, kVendorWriteType, kProWriteRequest, address, 0, data, 4, 500) == 4;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, every thread included.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each read is one usbfs submission and at least one reap.
bool read_header_repeatedly(libusb_device_handle* handle, unsigned long count) {
    // Timing starts after the device is open and claimed, so only the transfers are measured.
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char data[4];
        if (libusb_control_transfer(handle, kVendorReadType, 0, kRegAuxHdr, 0, data, 4, 500) != 4) {
            return false;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lu %.6f %.6f\n", count, seconds, cpu_seconds() - cpu_start);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: emulator_bench_client TRANSFER_BYTES TOTAL_BYTES | control COUNT\n");
        return 2;
    }
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, VEXLO_USB_VID, VEXLO_PRO_USB_PID);
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "no VexloPro\n");
        return 1;
    }
    // This mode reads the header without resetting or starting the device.
    if (std::strcmp(argv[1], "control") == 0) {
        return read_header_repeatedly(handle, std::strtoul(argv[2], nullptr, 10)) ? 0 : 1;
    }
    State state;
    state.size = std::atoi(argv[1]);
    state.wanted = std::strtoull(argv[2], nullptr, 10);
    // Default configuration after reset: 16 channels, 800 MHz / (3 + 1).
    if (!write_word(handle, kRegCtrl, kCtrlReset) || !write_word(handle, kRegCtrl, kCtrlRun)) {
        return 1;
    }
    // Sixteen buffers, one per transfer, each of the transfer size; they outlive the transfers,
    // which are freed before main returns.
    std::vector<std::vector<unsigned char>> buffers(16, std::vector<unsigned char>(state.size));
    std::vector<libusb_transfer*> transfers;
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto& buffer : buffers) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, VEXLO_BULK_IN_EP, buffer.data(), state.size, on_transfer, &state,
                                  10000);
        transfers.push_back(transfer);
        // A transfer that fails to submit is never counted as active, but is still freed at the
        // end.
        if (libusb_submit_transfer(transfer) == 0) {
            state.requested += state.size;
            ++state.active;
        }
    }
    while (state.active > 0) {
        // A timeout of one second bounds each wait so the active count is checked again.
        timeval tv{1, 0};
        libusb_handle_events_timeout(context, &tv);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // received sums actual_length, so short transfers count only the bytes they brought.
    std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(state.received), seconds, cpu_seconds() - cpu_start);
    // The stop is sent after the time is taken, so it is not measured.
    write_word(handle, kRegCtrl, kCtrlStop);
    for (libusb_transfer* transfer : transfers) {
        libusb_free_transfer(transfer);
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return state.failed ? 1 : 0;
}
