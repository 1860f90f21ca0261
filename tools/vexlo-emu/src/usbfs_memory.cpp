#include "usbfs_memory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vexlo_emu {
namespace {

using morvane_common::fail_with;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The kernel's own records for one URB (its async and urb structures).
constexpr std::uint64_t kUrbRecordBytes = 512;
// A bulk buffer above one scatter-gather segment is split into segments of
// this size, each with a list entry of its own.
constexpr std::uint64_t kSgSegmentBytes = 16384;
constexpr std::uint64_t kSgEntryBytes = 32;

}  // namespace

std::uint64_t UsbfsMemory::charge_of(std::uint64_t buffer_bytes) {
    const std::uint64_t segments =
        buffer_bytes > kSgSegmentBytes ? (buffer_bytes + kSgSegmentBytes - 1) / kSgSegmentBytes : 0;
    return buffer_bytes + kUrbRecordBytes + segments * kSgEntryBytes;
}

bool UsbfsMemory::charge(std::uint64_t buffer_bytes) {
    const std::uint64_t amount = charge_of(buffer_bytes);
    std::lock_guard lock(mutex_);
    if (limit_ > 0 && in_use_ + amount > limit_) {
        return false;
    }
    in_use_ += amount;
    return true;
}

void UsbfsMemory::release(std::uint64_t buffer_bytes) {
    const std::uint64_t amount = charge_of(buffer_bytes);
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(amount, in_use_);
}

std::uint64_t UsbfsMemory::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

morvane_common::Status UsbfsMemory::publish(const std::string& sys_root) const {
    if (limit_ % kMiB != 0) {
        return {};
    }
    const std::filesystem::path dir = std::filesystem::path(sys_root) / "module/usbcore/parameters";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream file(dir / "usbfs_memory_mb");
    file << limit_ / kMiB << "\n";
    if (ec || !file) {
        return fail_with("cannot write usbfs_memory_mb under " + sys_root);
    }
    return {};
}

}  // namespace vexlo_emu
