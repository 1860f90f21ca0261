#pragma once

// The emulator's half of a client process's mailbox (see
// vexlo_emu/reap_mailbox.h): at a bulk reap it leaves the URB's data for the
// client's reaping thread to copy, when the client has mapped every stream
// the data comes from; it offers the client the streams it has not, and
// retires those the emulator no longer has. Thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_memory.h"
#include "stream_files.h"
#include "urb_exchange.h"
#include "vexlo_emu/reap_mailbox.h"

namespace vexlo_emu {

class ReapMailbox {
public:
    // The mailbox that the process memory reaches (directly) made for itself
    // in the testbed at root; null when it made none (no preload, or a
    // failure).
    static std::shared_ptr<ReapMailbox> open(const std::string& root, const ClientMemory& memory,
                                             std::shared_ptr<StreamFiles> files);
    ~ReapMailbox();
    ReapMailbox(const ReapMailbox&) = delete;
    ReapMailbox& operator=(const ReapMailbox&) = delete;

    // Whether the process memory reaches maps this mailbox: not one that an
    // earlier process with the same pid left.
    bool belongs_to(const ClientMemory& memory) const;

    // Records urb's data for the client to copy; the slot it is in, or
    // nothing when the emulator must write the data itself.
    std::optional<std::size_t> post(const ReapedUrb& urb);
    // Takes back what post left, for a reap that failed.
    void withdraw(std::size_t slot);
    // Bulk bytes the emulator wrote itself for this process.
    void count_written(std::uint64_t bytes);

private:
    explicit ReapMailbox(vexlo_reap_mailbox* box, std::shared_ptr<StreamFiles> files);

    bool mapped_or_offered(const std::shared_ptr<const SampleStream>& stream);
    void retire_dead_streams();
    bool named_in_a_slot(std::uint64_t stream_id) const;
    std::optional<std::size_t> fill_slot(const ReapedUrb& urb);

    vexlo_reap_mailbox* box_;
    std::shared_ptr<StreamFiles> files_;
    std::mutex mutex_;
    // By stream entry: what the emulator offered there (0: nothing).
    std::array<std::uint64_t, VEXLO_REAP_STREAMS> offered_ids_{};
    std::array<std::weak_ptr<const SampleStream>, VEXLO_REAP_STREAMS> offered_;
};

}  // namespace vexlo_emu
