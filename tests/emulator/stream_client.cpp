// A stand-alone libusb client for the emulator's process tests: prints the
// testbed directory, streams counter data from the first VexloPro, and either
// checks N completions (exit 0 when intact) or kills itself after N (die N).
// With RUNS, the check is made of that many runs, each with channels of its
// own enabled and so a stream of its own. After a check it prints who copied
// the bulk bytes it reaped, as its mailbox counts them (see
// vexlo_emu/reap_mailbox.h): "client C emulator E reaped R", C and E -1
// without a mailbox. With no-stream-files it first takes the place of the
// emulator's stream files in the testbed.

#include <fcntl.h>
#include <libusb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb_helpers.h"
#include "vexlo_emu/reap_mailbox.h"
#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace {

struct State {
    int wanted = 0;
    int done = 0;
    bool die = false;
    bool intact = true;
    std::uint32_t mask = 0xFFFF;  // the run's enabled channels
    std::uint64_t offset = 0;     // the run's stream bytes seen
    std::uint64_t reaped = 0;     // bulk bytes of every completion, wanted or not
    int in_flight = 0;
};

// A run's header: a VexloPro sampling 16 channels in normal mode.
constexpr std::uint8_t kHeader[vexlo_emu::wire::kStreamHeaderBytes] = {'V', 'P', 16, 0};

std::uint8_t expected_byte(const State& state) {
    if (state.offset < vexlo_emu::wire::kStreamHeaderBytes) {
        return kHeader[state.offset];
    }
    const std::uint64_t i = state.offset - vexlo_emu::wire::kStreamHeaderBytes;
    return emu_test::counter_byte(16, i) & static_cast<std::uint8_t>(state.mask >> (i % 2 == 0 ? 0 : 8));
}

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    auto* state = static_cast<State*>(transfer->user_data);
    --state->in_flight;
    state->reaped += transfer->actual_length;
    // What comes back after the last wanted completion is cancelled or spare.
    if (state->done >= state->wanted) {
        return;
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        state->intact = false;
    }
    for (int i = 0; i < transfer->actual_length; ++i, ++state->offset) {
        if (transfer->buffer[i] != expected_byte(*state)) {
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

// One run: wanted completions from its start, with every transfer back at the end.
void stream_run(libusb_context* context, libusb_device_handle* pro, State& state, int size, int in_flight) {
    state.done = 0;
    state.offset = 0;
    // The last run's unread samples would come first: a reset empties the FIFO.
    if (emu_test::pro_write(pro, vexlo_emu::wire::kRegCtrl, vexlo_emu::wire::kCtrlReset) != 4) {
        state.intact = false;
    }
    emu_test::pro_run(pro, state.mask, 3);
    std::vector<std::vector<unsigned char>> buffers(in_flight, std::vector<unsigned char>(size));
    std::vector<libusb_transfer*> transfers(in_flight);
    for (int i = 0; i < in_flight; ++i) {
        transfers[i] = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfers[i], pro, VEXLO_BULK_IN_EP, buffers[i].data(), size, on_transfer, &state,
                                  5000);
    }
    for (int i = 0; i < in_flight; ++i) {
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
    if (state.done < state.wanted) {
        state.intact = false;
    }
}

// This process's mailbox, as the emulator and the preload left it.
void print_copies(const char* dir, std::uint64_t reaped) {
    vexlo_reap_mailbox mailbox{};
    const std::string path = std::string(dir) + "/" VEXLO_REAP_DIR "/" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_RDONLY);
    const bool read = fd >= 0 && ::read(fd, &mailbox, sizeof mailbox) == sizeof mailbox;
    if (fd >= 0) {
        ::close(fd);
    }
    if (read && mailbox.magic == VEXLO_REAP_MAGIC) {
        std::printf("client %llu emulator %llu", static_cast<unsigned long long>(mailbox.client_copied_bytes),
                    static_cast<unsigned long long>(mailbox.emulator_written_bytes));
    } else {
        std::printf("client -1 emulator -1");
    }
    std::printf(" reaped %llu\n", static_cast<unsigned long long>(reaped));
}

}  // namespace

int main(int argc, char** argv) {
    const bool no_stream_files = argc > 3 && std::strcmp(argv[argc - 1], "no-stream-files") == 0;
    const int numbers = argc - (no_stream_files ? 1 : 0);
    if (numbers < 3 || numbers > 6 || (std::strcmp(argv[1], "die") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr,
                     "usage: emulator_stream_client die|check COMPLETIONS [SIZE [IN_FLIGHT [RUNS]]] [no-stream-files]\n");
        return 2;
    }
    const char* dir = std::getenv("UMOCKDEV_DIR");
    std::printf("%s\n", dir != nullptr ? dir : "");
    std::fflush(stdout);
    if (no_stream_files && dir != nullptr) {
        const std::string streams = std::string(dir) + "/" VEXLO_STREAM_DIR;
        const int fd = ::open(streams.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            return 6;
        }
        ::close(fd);
    }
    State state;
    state.die = std::strcmp(argv[1], "die") == 0;
    state.wanted = std::atoi(argv[2]);
    // Sixteen of the default size fit the default usbfs memory limit.
    const int size = numbers > 3 ? std::atoi(argv[3]) : 1 << 19;
    const int in_flight = numbers > 4 ? std::atoi(argv[4]) : 16;
    const int runs = numbers > 5 ? std::atoi(argv[5]) : 1;
    if (size <= 0 || in_flight <= 0 || runs <= 0) {
        return 2;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 4;
    }
    {
        emu_test::Handle pro = emu_test::open_device(context, VEXLO_PRO_USB_PID);
        if (!pro || libusb_claim_interface(pro.get(), 0) != 0) {
            return 5;
        }
        for (int run = 0; run < runs; ++run) {
            // D15 stays enabled, so that every run samples 16 channels.
            state.mask = 0x8000 | (0x7FFF ^ static_cast<std::uint32_t>(run));
            stream_run(context, pro.get(), state, size, in_flight);
        }
    }
    libusb_exit(context);
    print_copies(dir != nullptr ? dir : "", state.reaped);
    return state.intact ? 0 : 3;
}
