#pragma once

// What the kernel copies between a client's memory and usbfs for one URB:
// at submission the URB and, for a control transfer, its setup packet and
// OUT data; at reaping the data, the URB's status and lengths and the URB's
// address in the caller's slot. Directly when the client's memory allows
// it, else through umockdev's copies of the ioctl's argument.

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client_memory.h"
#include "stream_segment.h"

namespace vexlo_emu {

struct IoctlDataUnref {
    void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
// umockdev hands each resolved range over with a reference of its own.
using IoctlDataRef = std::unique_ptr<UMockdevIoctlData, IoctlDataUnref>;

// The range [offset, offset + length) that the pointer at offset within data
// points to, copied from the client; null for a null pointer or a failure.
IoctlDataRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length);
// The pointer an ioctl's argument carries.
std::uint64_t pointer_at(const UMockdevIoctlData* data);

// Reads what a SUBMITURB hands over: the URB, then from the buffer it names.
class SubmissionReader {
public:
    // Straight from the client's memory.
    SubmissionReader(const ClientMemory& memory, UMockdevIoctlData* arg);
    // Through umockdev; never Unavailable.
    explicit SubmissionReader(UMockdevIoctlData* arg);

    std::uint64_t urb_address() const { return urb_address_; }
    ClientMemory::Access urb(usbdevfs_urb& out);
    // The URB, once urb() has read it.
    const usbdevfs_urb* read_urb() const { return have_urb_ ? &urb_ : nullptr; }
    // Bytes [offset, offset + out.size()) of the buffer of the URB read last.
    ClientMemory::Access buffer(std::size_t offset, std::span<std::uint8_t> out);

private:
    const ClientMemory* memory_ = nullptr;  // null: through umockdev
    UMockdevIoctlData* arg_;
    std::uint64_t urb_address_;  // the client's: umockdev puts its copy's address in the argument
    bool have_urb_ = false;
    IoctlDataRef urb_copy_;     // umockdev's
    IoctlDataRef buffer_copy_;  // umockdev's, of the whole buffer
    usbdevfs_urb urb_{};        // last: it ends in a flexible array
};

// A reaped URB as the kernel hands it back.
struct ReapedUrb {
    std::uint64_t address = 0;         // of the usbdevfs_urb in the client's memory
    std::uint64_t buffer_address = 0;  // its buffer, as submitted
    std::size_t data_offset = 0;       // where the data starts in it: after a control transfer's setup
    int status = 0;
    int actual_length = 0;
    // The data: the segments' bytes one after the other, or bytes.
    std::span<const StreamSegment> segments;
    std::span<const std::uint8_t> bytes;
    std::size_t data_length = 0;
    // The client's process copies the segments itself (see reap_mailbox.h).
    // Only the data's first and last bytes are written here, so that a
    // buffer the client does not have still fails the reap, as the kernel's
    // copy would.
    bool client_copies = false;
};

// Straight into the client's memory, in the kernel's order; slot is where
// the caller asked for the URB's address.
ClientMemory::Access hand_back(const ClientMemory& memory, std::uint64_t slot, const ReapedUrb& urb);
// Through umockdev, which copies it to the client when the ioctl completes;
// false where the kernel answers EFAULT.
bool hand_back_through_umockdev(UMockdevIoctlData* arg, const ReapedUrb& urb);

}  // namespace vexlo_emu
