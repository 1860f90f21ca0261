#pragma once

// Writes bulk IN data straight into a client's buffer. umockdev's own route
// (resolve, then a copy over its socket on completion) reads the range first
// and costs about three times as much, so it is only the fallback: for a
// client in this process the bytes are copied directly, for a client process
// they go with process_vm_writev once that process has been identified.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "vexlo_emu/signal.h"

namespace vexlo_emu {

class ClientMemory {
public:
    // node: the device node the client opened; urb_address and urb_bytes: the
    // client's URB as umockdev copied it at submission, to recognise the process.
    void identify(const std::string& node, std::uint64_t urb_address, const void* urb_bytes, std::size_t urb_size);
    bool identified() const { return state_ != State::Unknown; }
    bool direct() const { return state_ == State::Self || state_ == State::Process; }

    // Copies the stream's bytes [offset, offset + length) to the client's address;
    // false if that was not possible (the caller falls back to umockdev).
    bool write(std::uint64_t address, const SampleStream& stream, std::uint64_t offset, std::uint64_t length) const;

private:
    enum class State { Unknown, Self, Process, Fallback };
    State state_ = State::Unknown;
    pid_t pid_ = 0;
};

}  // namespace vexlo_emu
