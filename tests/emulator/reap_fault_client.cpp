// A usbfs client for the emulator's process tests: once the emulator leaves
// the run's bulk data to this process to copy, it submits a bulk URB whose
// buffer ends in memory it does not have. As with the kernel's copy, the
// reap fails with EFAULT (a copy here would crash it instead), and the
// transfers around it come back whole. Exit 0 when all is as with a kernel.

#include <fcntl.h>
#include <libusb.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "usb_helpers.h"
#include "vexlo_emu/wire.h"
#include "vexlo_usb_ids.h"

namespace {

using vexlo_emu::wire::kStreamHeaderBytes;

// Submits a bulk-IN URB and reaps it once complete: 0, or the errno of the failure.
int transfer(int fd, std::uint8_t* buffer, int length) {
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = VEXLO_BULK_IN_EP;
    urb.buffer = buffer;
    urb.buffer_length = length;
    if (::ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) {
        return errno;
    }
    void* reaped = nullptr;
    for (int i = 0; i < 5000; ++i) {
        if (::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) == 0) {
            return reaped == &urb && urb.status == 0 && urb.actual_length == length ? 0 : EPROTO;
        }
        if (errno != EAGAIN) {
            return errno;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return EAGAIN;
}

// Whether bytes are the counter stream's from offset on.
bool counter_at(const std::uint8_t* bytes, int length, std::uint64_t offset) {
    for (int i = 0; i < length; ++i) {
        if (bytes[i] != emu_test::counter_byte(16, offset + i - kStreamHeaderBytes)) {
            return false;
        }
    }
    return true;
}

bool check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "reap_fault_client: %s\n", what);
    }
    return ok;
}

}  // namespace

int main() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 4;
    }
    int result = 3;
    {
        emu_test::Handle pro = emu_test::open_device(context, VEXLO_PRO_USB_PID);
        if (!pro || libusb_claim_interface(pro.get(), 0) != 0) {
            return 5;
        }
        emu_test::pro_run(pro.get(), 0xFFFF, 3);
        libusb_release_interface(pro.get(), 0);
        libusb_device* device = libusb_get_device(pro.get());
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                      libusb_get_device_address(device));
        const int fd = ::open(node, O_RDWR);
        unsigned interface = VEXLO_USB_INTERFACE;
        if (fd < 0 || ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
            return 5;
        }
        const long page = ::sysconf(_SC_PAGESIZE);
        auto* mapped = static_cast<std::uint8_t*>(
            ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mapped == MAP_FAILED || ::munmap(mapped + 2 * page, page) != 0) {
            return 4;
        }
        std::vector<std::uint8_t> good(4096);
        std::uint64_t offset = 0;
        // The first transfer has the emulator offer the run's stream; this
        // process copies from the second on.
        const bool first = check(transfer(fd, good.data(), 4096) == 0 && good[0] == 'V' && good[1] == 'P',
                                 "the first transfer");
        offset += 4096;
        const bool second =
            check(transfer(fd, good.data(), 4096) == 0 && counter_at(good.data(), 4096, offset), "the second transfer");
        offset += 4096;
        const bool fault = check(transfer(fd, mapped + page, 2 * page) == EFAULT, "no EFAULT for the bad buffer");
        offset += 2 * page;
        void* left = nullptr;
        const bool taken =
            check(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &left) != 0 && errno == EAGAIN, "the bad URB left to reap");
        const bool after =
            check(transfer(fd, good.data(), 4096) == 0 && counter_at(good.data(), 4096, offset), "the transfer after");
        result = first && second && fault && taken && after ? 0 : 3;
        ::close(fd);
    }
    libusb_exit(context);
    return result;
}
