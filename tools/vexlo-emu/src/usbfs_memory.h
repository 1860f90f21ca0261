#pragma once

// The kernel's usbfs memory account: every URB submitted through usbfs and
// not yet reaped is charged against one total shared by all usbfs users
// (the usbcore parameter usbfs_memory_mb). A submission that would cross it
// fails with ENOMEM; the charge goes back only when the URB is reaped, not
// when it is cancelled. Shared by every emulated device, and thread-safe.

#include <cstdint>
#include <mutex>
#include <string>

#include "result.h"

namespace vexlo_emu {

class UsbfsMemory {
public:
    // limit: bytes, 0 for none.
    explicit UsbfsMemory(std::uint64_t limit) : limit_(limit) {}

    // What the kernel charges for a URB with a buffer of this many bytes.
    static std::uint64_t charge_of(std::uint64_t buffer_bytes);

    // False, with nothing charged, when the URB does not fit.
    bool charge(std::uint64_t buffer_bytes);
    void release(std::uint64_t buffer_bytes);
    std::uint64_t in_use() const;

    // Writes the limit where a host program reads it from sysfs
    // (module/usbcore/parameters/usbfs_memory_mb under sys_root), as the
    // kernel shows it: in whole MiB. A limit that is not whole MiB cannot be
    // shown and is left out, as on a system without usbcore's parameters.
    morvane_common::Status publish(const std::string& sys_root) const;

private:
    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::uint64_t in_use_ = 0;
};

}  // namespace vexlo_emu
