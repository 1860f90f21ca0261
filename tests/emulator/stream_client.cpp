// A stand-alone libusb client for the emulator's process tests: prints the
// testbed directory, streams counter data from the first VexloPro, and either
// checks N completions (exit 0 when intact) or kills itself after N (die N).

#include <libusb.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usb_helpers.h"
#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace {

struct State {
    int wanted = 0;
    int done = 0;
    bool die = false;
    bool intact = true;
    std::uint64_t offset = 0;  // stream bytes seen
    int in_flight = 0;
};

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    auto* state = static_cast<State*>(transfer->user_data);
    --state->in_flight;
    // What comes back after the last wanted completion is cancelled or spare.
    if (state->done >= state->wanted) {
        return;
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        state->intact = false;
    }
    for (int i = 0; i < transfer->actual_length; ++i, ++state->offset) {
        if (state->offset >= vexlo_emu::wire::kStreamHeaderBytes &&
            transfer->buffer[i] != emu_test::counter_byte(16, state->offset - vexlo_emu::wire::kStreamHeaderBytes)) {
            state->intact = false;
        }
    }
    if (++state->done >= state->wanted) {
        if (state->die) {
            ::raise(SIGKILL);
        }
        return;
    }
    if (libusb_submit_transfer(transfer) == 0) {
        ++state->in_flight;
    } else {
        state->intact = false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "die") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr, "usage: emulator_stream_client die|check COMPLETIONS\n");
        return 2;
    }
    const char* dir = std::getenv("UMOCKDEV_DIR");
    std::printf("%s\n", dir != nullptr ? dir : "");
    std::fflush(stdout);
    State state;
    state.die = std::strcmp(argv[1], "die") == 0;
    state.wanted = std::atoi(argv[2]);
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 4;
    }
    int result = 0;
    {
        emu_test::Handle pro = emu_test::open_device(context, VEXLO_PRO_USB_PID);
        if (!pro || libusb_claim_interface(pro.get(), 0) != 0) {
            return 5;
        }
        emu_test::pro_run(pro.get(), 0xFFFF, 3);
        constexpr int kInFlight = 16;
        // Sixteen of them fit the default usbfs memory limit.
        constexpr int kSize = 1 << 19;
        static unsigned char buffers[kInFlight][kSize];
        libusb_transfer* transfers[kInFlight];
        for (int i = 0; i < kInFlight; ++i) {
            transfers[i] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(transfers[i], pro.get(), VEXLO_BULK_IN_EP, buffers[i], kSize, on_transfer,
                                      &state, 5000);
        }
        for (int i = 0; i < kInFlight; ++i) {
            if (libusb_submit_transfer(transfers[i]) == 0) {
                ++state.in_flight;
            }
        }
        while (state.done < state.wanted && state.in_flight > 0) {
            timeval tv{1, 0};
            libusb_handle_events_timeout(context, &tv);
        }
        for (libusb_transfer* t : transfers) {
            libusb_cancel_transfer(t);
        }
        // A transfer may be freed only once it is back.
        while (state.in_flight > 0) {
            timeval tv{1, 0};
            libusb_handle_events_timeout(context, &tv);
        }
        for (libusb_transfer* t : transfers) {
            libusb_free_transfer(t);
        }
        result = state.intact && state.done >= state.wanted ? 0 : 3;
    }
    libusb_exit(context);
    return result;
}
