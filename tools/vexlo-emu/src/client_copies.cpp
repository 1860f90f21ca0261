/*
 * Finds or opens the reap mailbox of the process that memory reaches, keyed by pid, so analyzers
 * opened by one process share a live mailbox.
 */
#include "client_copies.h"

namespace vexlo_emu {

ClientCopies::ClientCopies(std::string root)
    : root_(std::move(root)), files_(std::make_shared<StreamFiles>(root_)) {}

std::shared_ptr<ReapMailbox> ClientCopies::mailbox_of(const ClientMemory& memory) {
    if (!memory.direct()) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // Expired entries are swept first, so the map only holds mailboxes still owned elsewhere.
    std::erase_if(mailboxes_, [](const auto& entry) { return entry.second.expired(); });
    if (const auto it = mailboxes_.find(memory.pid()); it != mailboxes_.end()) {
        // A live mailbox under this pid is reused only if it belongs to this memory; otherwise a
        // newly opened one replaces the entry.
        if (auto known = it->second.lock(); known != nullptr && known->belongs_to(memory)) {
            return known;
        }
    }
    auto opened = ReapMailbox::open(root_, memory, files_);
    mailboxes_[memory.pid()] = opened;
    return opened;
}

}  // namespace vexlo_emu
