/*
 * Moves URB data between the emulator and a client process for usbfs submissions and reaps. It
 * reaches the client's memory directly where it can, and otherwise uses umockdev's resolved copies
 * of the ioctl argument. SubmissionReader reads the URB first, then reads from the buffer the URB
 * names, and keeps umockdev's copies alive between those calls. On reaping, hand_back writes data
 * and URB fields straight into the client, while hand_back_through_umockdev fills umockdev's
 * copies, which go back to the client when the ioctl completes.
 */
#include "urb_exchange.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace vexlo_emu {

using Access = ClientMemory::Access;

IoctlDataRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    IoctlDataRef child(umockdev_ioctl_data_resolve(data, offset, length, &error));
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return child;
}

std::uint64_t pointer_at(const UMockdevIoctlData* data) {
    std::uint64_t value = 0;
    // At most eight bytes are copied; a shorter argument leaves the remaining bytes of value zero.
    std::memcpy(&value, data->data, std::min<std::size_t>(sizeof value, data->data_len));
    return value;
}

SubmissionReader::SubmissionReader(const ClientMemory& memory, UMockdevIoctlData* arg)
    : memory_(&memory), arg_(arg), urb_address_(pointer_at(arg)) {}

SubmissionReader::SubmissionReader(UMockdevIoctlData* arg) : arg_(arg), urb_address_(pointer_at(arg)) {}

Access SubmissionReader::urb(usbdevfs_urb& out) {
    if (memory_ != nullptr) {
        const Access read = memory_->read(urb_address(), &urb_, sizeof urb_);
        // have_urb_ is set only on Done, so read_urb() stays null after a fault or an unavailable
        // read.
        have_urb_ = read == Access::Done;
        out = urb_;
        return read;
    }
    // Resolving the argument's pointer yields umockdev's copy of the URB, which must stay held so
    // buffer() can resolve the buffer pointer inside it.
    urb_copy_ = resolve(arg_, 0, sizeof(usbdevfs_urb));
    if (urb_copy_ == nullptr) {
        return Access::Fault;
    }
    std::memcpy(&urb_, urb_copy_->data, sizeof urb_);
    have_urb_ = true;
    out = urb_;
    return Access::Done;
}

Access SubmissionReader::buffer(std::size_t offset, std::span<std::uint8_t> out) {
    if (memory_ != nullptr) {
        return memory_->read(reinterpret_cast<std::uint64_t>(urb_.buffer) + offset, out.data(), out.size());
    }
    // umockdev keeps one copy per pointer, so the whole buffer is copied once.
    if (buffer_copy_ == nullptr) {
        buffer_copy_ = resolve(urb_copy_.get(), offsetof(usbdevfs_urb, buffer), urb_.buffer_length);
        if (buffer_copy_ == nullptr) {
            return Access::Fault;
        }
    }
    // The range is checked against what umockdev copied: with 64 bytes copied, offset 8 plus 64
    // bytes reaches 72 and faults.
    if (offset + out.size() > static_cast<std::size_t>(buffer_copy_->data_len)) {
        return Access::Fault;
    }
    std::memcpy(out.data(), buffer_copy_->data + offset, out.size());
    return Access::Done;
}

namespace {

// Segments are written back to back from to; the first write that is not Done stops the loop and
// its result is returned.
Access write_segments(const ClientMemory& memory, std::uint64_t to, std::span<const StreamSegment> segments) {
    for (const StreamSegment& segment : segments) {
        const Access written = memory.write(to, *segment.stream, segment.offset, segment.length);
        if (written != Access::Done) {
            return written;
        }
        to += segment.length;
    }
    return Access::Done;
}

void copy_segments(std::uint8_t* to, std::span<const StreamSegment> segments) {
    for (const StreamSegment& segment : segments) {
        segment.stream->copy(segment.offset, to, segment.length);
        to += segment.length;
    }
}

// The segments count as one sequence: with lengths 100 and 50, index 120 is byte 20 of the second.
// An index past the end gives 0.
std::uint8_t byte_at(std::span<const StreamSegment> segments, std::uint64_t index) {
    for (const StreamSegment& segment : segments) {
        if (index < segment.length) {
            std::uint8_t byte = 0;
            segment.stream->copy(segment.offset + index, &byte, 1);
            return byte;
        }
        index -= segment.length;
    }
    return 0;
}

}  // namespace

Access hand_back(const ClientMemory& memory, std::uint64_t slot, const ReapedUrb& urb) {
    const std::uint64_t to = urb.buffer_address + urb.data_offset;
    if (urb.data_length > 0 && !urb.client_copies) {
        const Access written =
            urb.segments.empty()
                ? memory.write(std::array{ClientMemory::Range{to, urb.bytes.data(), urb.data_length}})
                : write_segments(memory, to, urb.segments);
        if (written != Access::Done) {
            return written;
        }
    }
    const int error_count = 0;
    const void* const address = reinterpret_cast<const void*>(urb.address);
    std::vector<ClientMemory::Range> ranges;
    std::uint8_t first = 0;
    std::uint8_t last = 0;
    // With 4096 data bytes, these are the bytes at to and to + 4095, taken from the segments.
    if (urb.data_length > 0 && urb.client_copies) {
        first = byte_at(urb.segments, 0);
        last = byte_at(urb.segments, urb.data_length - 1);
        ranges.push_back({to, &first, 1});
        ranges.push_back({to + urb.data_length - 1, &last, 1});
    }
    // Status, actual_length and error_count follow the data, and the slot receiving the URB's
    // address comes last, all in one write.
    ranges.insert(ranges.end(), {
        ClientMemory::Range{urb.address + offsetof(usbdevfs_urb, status), &urb.status, sizeof urb.status},
        ClientMemory::Range{urb.address + offsetof(usbdevfs_urb, actual_length), &urb.actual_length,
                            sizeof urb.actual_length},
        ClientMemory::Range{urb.address + offsetof(usbdevfs_urb, error_count), &error_count, sizeof error_count},
        ClientMemory::Range{slot, &address, sizeof address},
    });
    return memory.write(ranges);
}

bool hand_back_through_umockdev(UMockdevIoctlData* arg, const ReapedUrb& urb) {
    // The slot takes the URB's address; through it umockdev reaches the URB
    // and its buffer, and copies each back (the data, the URB, the slot) as
    // the ioctl completes.
    auto slot = resolve(arg, 0, sizeof(void*));
    if (slot == nullptr) {
        return false;
    }
    // The slot is filled before resolving through it, because umockdev follows the pointer now in
    // the slot to reach the URB.
    std::memcpy(slot->data, &urb.address, sizeof(void*));
    auto raw = resolve(slot.get(), 0, sizeof(usbdevfs_urb));
    if (raw == nullptr) {
        return false;
    }
    if (urb.data_length > 0) {
        // The range includes the setup bytes, so control data lands after them: 8 + 18 bytes for
        // an 18-byte descriptor.
        auto buffer = resolve(raw.get(), offsetof(usbdevfs_urb, buffer), urb.data_offset + urb.data_length);
        if (buffer == nullptr) {
            return false;
        }
        std::uint8_t* to = buffer->data + urb.data_offset;
        if (urb.segments.empty()) {
            std::memcpy(to, urb.bytes.data(), urb.data_length);
        } else {
            copy_segments(to, urb.segments);
        }
    }
    auto* fields = reinterpret_cast<usbdevfs_urb*>(raw->data);
    fields->status = urb.status;
    fields->actual_length = urb.actual_length;
    fields->error_count = 0;
    return true;
}

}  // namespace vexlo_emu
