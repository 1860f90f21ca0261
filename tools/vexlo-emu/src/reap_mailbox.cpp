/*
 * Runs the emulator's side of the shared reap mailbox that a client process maps from a file named
 * by its pid. open maps that file and keeps it only if belongs_to proves the client maps the very
 * same bytes. post first retires dead streams, then offers any stream the client lacks, and fills
 * a slot only when every segment's stream is already mapped; otherwise the caller writes the data
 * itself. Every state word is shared with the client and changes only through acquire and release
 * atomics, while mutex_ orders the emulator's own threads.
 */
#include "reap_mailbox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace vexlo_emu {
namespace {

// Who made the mailbox: its fields up to the counters.
constexpr std::size_t kIdentityBytes = offsetof(vexlo_reap_mailbox, client_copied_bytes);

std::uint32_t load(std::uint32_t& state) {
    return std::atomic_ref(state).load(std::memory_order_acquire);
}

void store(std::uint32_t& state, std::uint32_t value) {
    std::atomic_ref(state).store(value, std::memory_order_release);
}

// from is a copy, so a failed exchange leaves the caller's value untouched; strong, so a failure
// always means the state really differed.
bool move(std::uint32_t& state, std::uint32_t from, std::uint32_t to) {
    return std::atomic_ref(state).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

}  // namespace

std::shared_ptr<ReapMailbox> ReapMailbox::open(const std::string& root, const ClientMemory& memory,
                                               std::shared_ptr<StreamFiles> files) {
    const std::string path = root + "/" VEXLO_REAP_DIR "/" + std::to_string(memory.pid());
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    void* mapped = MAP_FAILED;
    // A file of any other size is refused, so the fixed-layout struct is never mapped past the
    // file's end.
    if (::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == sizeof(vexlo_reap_mailbox)) {
        mapped = ::mmap(nullptr, sizeof(vexlo_reap_mailbox), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    // Built with new because the constructor is private; from here the destructor unmaps the file,
    // including on the null return just below.
    std::shared_ptr<ReapMailbox> mailbox(new ReapMailbox(static_cast<vexlo_reap_mailbox*>(mapped), std::move(files)));
    if (!mailbox->belongs_to(memory)) {
        return nullptr;
    }
    return mailbox;
}

ReapMailbox::ReapMailbox(vexlo_reap_mailbox* box, std::shared_ptr<StreamFiles> files)
    : box_(box), files_(std::move(files)) {}

ReapMailbox::~ReapMailbox() {
    ::munmap(box_, sizeof *box_);
}

bool ReapMailbox::belongs_to(const ClientMemory& memory) const {
    if (box_->magic != VEXLO_REAP_MAGIC || box_->pid != memory.pid()) {
        return false;
    }
    std::array<std::uint8_t, kIdentityBytes> theirs{};
    // A stale file left by an earlier process with the same pid fails here, because in this
    // process nothing at its mapped_at matches its identity bytes.
    return memory.read(box_->mapped_at, theirs.data(), theirs.size()) == ClientMemory::Access::Done &&
           std::memcmp(theirs.data(), box_, theirs.size()) == 0;
}

std::optional<std::size_t> ReapMailbox::post(const ReapedUrb& urb) {
    // Empty or oversized segment lists go back to the caller to write, which also keeps fill_slot
    // within the slot's segment array.
    if (urb.segments.empty() || urb.segments.size() > VEXLO_REAP_SEGMENTS) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Retiring before offering frees stream entries that this post may then need.
    retire_dead_streams();
    bool mapped = true;
    // Every stream is offered that the client lacks, not only the first.
    for (const StreamSegment& segment : urb.segments) {
        // The call comes first so that && never skips it after an earlier failure.
        mapped = mapped_or_offered(segment.stream) && mapped;
    }
    if (!mapped) {
        return std::nullopt;
    }
    return fill_slot(urb);
}

// slot must be an index that post returned; the slot is freed whatever state the client has moved
// it to.
void ReapMailbox::withdraw(std::size_t slot) {
    std::lock_guard lock(mutex_);
    store(box_->slots[slot].state, VEXLO_SLOT_FREE);
}

void ReapMailbox::count_written(std::uint64_t bytes) {
    std::atomic_ref(box_->emulator_written_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

// True when the client has the stream mapped; else offers it, once.
bool ReapMailbox::mapped_or_offered(const std::shared_ptr<const SampleStream>& stream) {
    for (std::size_t i = 0; i < offered_ids_.size(); ++i) {
        if (offered_ids_[i] == stream->id()) {
            // OFFERED, BUSY and FAILED all read as not mapped, so the emulator keeps writing this
            // stream's data until the client has mapped it.
            return load(box_->streams[i].state) == VEXLO_STREAM_MAPPED;
        }
    }
    if (!files_->publish(stream)) {
        return false;
    }
    for (std::size_t i = 0; i < offered_ids_.size(); ++i) {
        // An entry is reused only when the emulator has cleared it and the client has reported it
        // EMPTY.
        if (offered_ids_[i] == 0 && load(box_->streams[i].state) == VEXLO_STREAM_EMPTY) {
            box_->streams[i].id = stream->id();
            offered_ids_[i] = stream->id();
            offered_[i] = stream;
            // The id is written before this release store, so a client that sees OFFERED also sees
            // the id.
            store(box_->streams[i].state, VEXLO_STREAM_OFFERED);
            return false;
        }
    }
    // With no entry free the stream is not offered now; a later post tries again.
    return false;
}

// A stream the emulator no longer has appears in no later record; once no
// record names it either, the client may let it go.
void ReapMailbox::retire_dead_streams() {
    for (std::size_t i = 0; i < offered_ids_.size(); ++i) {
        // Only entries whose stream every emulator holder has dropped, as the weak_ptr shows, are
        // considered.
        if (offered_ids_[i] == 0 || !offered_[i].expired()) {
            continue;
        }
        std::uint32_t& state = box_->streams[i].state;
        const std::uint32_t now = load(state);
        if (now == VEXLO_STREAM_MAPPED && !named_in_a_slot(offered_ids_[i])) {
            store(state, VEXLO_STREAM_RETIRED);
        } else if (now == VEXLO_STREAM_FAILED) {
            store(state, VEXLO_STREAM_EMPTY);
        } else {
            // OFFERED, BUSY, RETIRED, or MAPPED while a slot still names it: left for a later
            // pass.
            continue;
        }
        offered_ids_[i] = 0;
        offered_[i].reset();
    }
}

bool ReapMailbox::named_in_a_slot(std::uint64_t stream_id) const {
    for (vexlo_reap_slot& slot : box_->slots) {
        // WRITING, READY and COPYING slots all count, and segment_count is capped as the client
        // caps it.
        if (load(slot.state) == VEXLO_SLOT_FREE) {
            continue;
        }
        for (std::uint32_t i = 0; i < slot.segment_count && i < VEXLO_REAP_SEGMENTS; ++i) {
            if (slot.segments[i].stream_id == stream_id) {
                return true;
            }
        }
    }
    return false;
}

std::optional<std::size_t> ReapMailbox::fill_slot(const ReapedUrb& urb) {
    // A record still there for this URB is from a hand-back that never
    // reached its copy (the client copies before it can submit the URB again).
    for (vexlo_reap_slot& slot : box_->slots) {
        if (load(slot.state) == VEXLO_SLOT_READY && slot.urb_address == urb.address) {
            // If the client took this slot in the meantime, the exchange fails and its copy goes
            // ahead.
            move(slot.state, VEXLO_SLOT_READY, VEXLO_SLOT_FREE);
        }
    }
    for (std::size_t i = 0; i < VEXLO_REAP_SLOTS; ++i) {
        vexlo_reap_slot& slot = box_->slots[i];
        // Claiming with WRITING keeps the client away from the fields until the release store
        // below publishes them.
        if (!move(slot.state, VEXLO_SLOT_FREE, VEXLO_SLOT_WRITING)) {
            continue;
        }
        slot.urb_address = urb.address;
        slot.data_address = urb.buffer_address + urb.data_offset;
        slot.segment_count = static_cast<std::uint32_t>(urb.segments.size());
        for (std::size_t s = 0; s < urb.segments.size(); ++s) {
            slot.segments[s] = {urb.segments[s].stream->id(), urb.segments[s].offset, urb.segments[s].length};
        }
        store(slot.state, VEXLO_SLOT_READY);
        return i;
    }
    return std::nullopt;
}

}  // namespace vexlo_emu
