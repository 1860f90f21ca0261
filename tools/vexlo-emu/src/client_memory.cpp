/*
 * Finds which process submitted a usbfs request and then reads and writes that process's memory
 * through process_vm_readv and process_vm_writev. identify searches first this process and its
 * descendants, then every process in /proc. It looks for the one process that holds the device
 * node open and has the URB's bytes at the URB's address, and records it as this process, another
 * process, or none (the fallback). read and both writes work only once a process is recorded, and
 * turn the kernel's byte count and errno into Done, Fault or Unavailable through outcome.
 */
#include "client_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
// Without the memcheck header the macro evaluates its arguments and does nothing, so the marking
// in write costs nothing outside a checker build.
#define VALGRIND_MAKE_MEM_DEFINED(address, length) ((void)(address), (void)(length))
#endif

namespace vexlo_emu {
namespace {

namespace fs = std::filesystem;

// A process that has exited or whose fd directory cannot be listed yields an empty iteration and
// so false; a link that cannot be read compares unequal and is skipped.
bool has_open(pid_t pid, const fs::path& wanted) {
    std::error_code ec;
    // The error_code overload is used so that a vanished or unreadable process is skipped rather
    // than thrown on.
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == wanted) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only all-digit names are process directories; entries such as "self" or "sys" are left
        // out.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

// This process and its descendants: the clients of a test or of the launcher.
std::vector<pid_t> family() {
    std::vector<pid_t> pids{::getpid()};
    // An index loop rather than a range-for, because push_back grows the list while it is walked;
    // each child found is itself searched on a later turn, so the whole tree is covered breadth
    // first.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pids[i]) / "task", ec)) {
            // Each thread lists its own children here, so every task directory is read to catch
            // children started by any thread.
            std::ifstream children(task.path() / "children");
            pid_t child = 0;
            while (children >> child) {
                pids.push_back(child);
            }
        }
    }
    return pids;
}

// Recognises the submitting process by reading size bytes at the URB's address and comparing them
// with umockdev's copy of the URB; a short read counts as no match.
bool same_bytes(pid_t pid, std::uint64_t address, const void* bytes, std::size_t size) {
    // Read through the kernel even for this process: the emulator itself
    // holds the node open, and a wrong address must fail, not fault.
    std::vector<std::uint8_t> copy(size);
    iovec local{copy.data(), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size) &&
           std::memcmp(copy.data(), bytes, size) == 0;
}

// What a transfer of wanted bytes that returned moved says about the client's memory.
ClientMemory::Access outcome(ssize_t moved, std::size_t wanted) {
    // For example, 64 bytes wanted and 64 moved is Done; 64 wanted and 32 moved is Fault, as is -1
    // with EFAULT; -1 with another errno, such as a process that has gone, is Unavailable.
    if (moved == static_cast<ssize_t>(wanted)) {
        return ClientMemory::Access::Done;
    }
    // A transfer stops at the first address it cannot reach; one that moved
    // nothing says why.
    return moved >= 0 || errno == EFAULT ? ClientMemory::Access::Fault : ClientMemory::Access::Unavailable;
}

}  // namespace

void ClientMemory::identify(const std::string& node, std::uint64_t urb_address, const void* urb_bytes,
                            std::size_t urb_size) {
    std::error_code ec;
    // The node is canonicalised so that it compares equal to the targets of the processes' fd
    // links.
    const fs::path wanted = fs::weakly_canonical(node, ec);
    // The family is quick to search; the whole of /proc only if that fails.
    for (const auto& candidates : {family(), all_processes()}) {
        pid_t found = 0;
        int matches = 0;
        // Every candidate is checked rather than stopping at the first, so that two matching
        // processes count as ambiguous and the search moves on.
        for (const pid_t pid : candidates) {
            if (has_open(pid, wanted) && same_bytes(pid, urb_address, urb_bytes, urb_size)) {
                found = pid;
                ++matches;
            }
        }
        // Exactly one match is needed; none or several in the family falls through to the whole of
        // /proc, and the same result there leaves the state at Fallback.
        if (matches == 1) {
            pid_ = found;
            // Self lets the stream write copy straight into memory, since the address is valid in
            // this very process.
            state_ = found == ::getpid() ? State::Self : State::Process;
            return;
        }
    }
    state_ = State::Fallback;
}

ClientMemory::Access ClientMemory::read(std::uint64_t address, void* out, std::size_t length) const {
    if (!direct()) {
        return Access::Unavailable;
    }
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    // A partial read returns the count read so far, which outcome reports as Fault.
    return outcome(::process_vm_readv(pid_, &local, 1, &remote, 1, 0), length);
}

ClientMemory::Access ClientMemory::write(std::span<const Range> ranges) const {
    if (!direct()) {
        return Access::Unavailable;
    }
    std::vector<iovec> local;
    std::vector<iovec> remote;
    std::size_t total = 0;
    // Each range becomes one local and one remote iovec in the same order, so the kernel writes
    // them in turn and stops at the first that fails.
    for (const Range& range : ranges) {
        local.push_back({const_cast<void*>(range.bytes), range.length});
        remote.push_back({reinterpret_cast<void*>(range.address), range.length});
        total += range.length;
    }
    // Even for this process: a bad address must fail, not fault.
    const ssize_t written = ::process_vm_writev(pid_, local.data(), local.size(), remote.data(), remote.size(), 0);
    if (state_ == State::Self) {
        // A memory checker does not see a write through the kernel into its own process.
        std::size_t left = written > 0 ? static_cast<std::size_t>(written) : 0;
        for (const Range& range : ranges) {
            const std::size_t n = std::min(left, range.length);
            VALGRIND_MAKE_MEM_DEFINED(reinterpret_cast<void*>(range.address), n);
            left -= n;
        }
    }
    return outcome(written, total);
}

ClientMemory::Access ClientMemory::write(std::uint64_t address, const SampleStream& stream, std::uint64_t offset,
                                         std::uint64_t length) const {
    // For this process the bytes are copied with no system call at all.
    if (state_ == State::Self) {
        auto* out = reinterpret_cast<std::uint8_t*>(address);
        stream.copy(offset, out, length);
        return Access::Done;
    }
    if (state_ != State::Process) {
        return Access::Unavailable;
    }
    std::vector<iovec> local;
    // The stream's pieces become local iovecs without copying the data.
    stream.for_each_piece(offset, length, [&local](const std::uint8_t* piece, std::size_t n) {
        local.push_back({const_cast<std::uint8_t*>(piece), n});
    });
    std::uint64_t at = address;
    // A single call takes at most IOV_MAX iovecs, so the pieces go in batches: 2500 pieces with
    // IOV_MAX of 1024 make batches of 1024, 1024 and 452. Each batch writes to one remote range
    // that starts where the last one ended.
    for (std::size_t first = 0; first < local.size(); first += IOV_MAX) {
        const std::size_t count = std::min<std::size_t>(IOV_MAX, local.size() - first);
        std::size_t bytes = 0;
        for (std::size_t i = first; i < first + count; ++i) {
            bytes += local[i].iov_len;
        }
        iovec remote{reinterpret_cast<void*>(at), bytes};
        const Access done = outcome(::process_vm_writev(pid_, &local[first], count, &remote, 1, 0), bytes);
        // The first batch that falls short ends the write with its outcome, so later batches are
        // never attempted.
        if (done != Access::Done) {
            return done;
        }
        at += bytes;
    }
    return Access::Done;
}

}  // namespace vexlo_emu
