#pragma once

// Reaches a client's memory the way the kernel's copy_from_user and
// copy_to_user do, for the URBs, setup packets, slots and data that usbfs
// requests hand over. umockdev's own route (resolve, a round trip over its
// socket per range, then the dirty ranges copied back on completion) costs
// far more than a kernel's copy, so it is only the fallback: once the client
// process has been identified, its memory is read and written with
// process_vm_readv and process_vm_writev (bulk data for a client in this
// process with a plain copy).

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "vexlo_emu/signal.h"

namespace vexlo_emu {

class ClientMemory {
public:
    enum class Access {
        Done,
        Fault,        // a bad address: the kernel answers EFAULT
        Unavailable,  // not identified, or the process could not be reached: umockdev's route
    };
    struct Range {
        std::uint64_t address;
        const void* bytes;
        std::size_t length;
    };

    // node: the device node the client opened; urb_address and urb_bytes: the
    // client's URB as umockdev copied it at submission, to recognise the process.
    void identify(const std::string& node, std::uint64_t urb_address, const void* urb_bytes, std::size_t urb_size);
    // Leaves every access to umockdev's route.
    void keep_to_umockdev() { state_ = State::Fallback; }
    bool identified() const { return state_ != State::Unknown; }
    bool direct() const { return state_ == State::Self || state_ == State::Process; }
    // The client's process, once direct().
    pid_t pid() const { return pid_; }

    Access read(std::uint64_t address, void* out, std::size_t length) const;
    // Writes the ranges in order and stops at the first that fails, as a
    // sequence of copy_to_user calls does.
    Access write(std::span<const Range> ranges) const;
    // Copies the stream's bytes [offset, offset + length) to the client's address.
    Access write(std::uint64_t address, const SampleStream& stream, std::uint64_t offset, std::uint64_t length) const;

private:
    enum class State { Unknown, Self, Process, Fallback };
    State state_ = State::Unknown;
    pid_t pid_ = 0;
};

}  // namespace vexlo_emu
