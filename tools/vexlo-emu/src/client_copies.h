#pragma once

// The client processes that copy their reaped bulk data themselves: one
// mailbox per process, shared by the analyzers it opened, and the stream
// files they copy from. Thread-safe.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client_memory.h"
#include "reap_mailbox.h"
#include "stream_files.h"

namespace vexlo_emu {

class ClientCopies {
public:
    // root: the testbed's directory.
    explicit ClientCopies(std::string root);

    // The mailbox of the process that memory reaches; null if it has none.
    std::shared_ptr<ReapMailbox> mailbox_of(const ClientMemory& memory);

private:
    std::string root_;
    std::shared_ptr<StreamFiles> files_;
    std::mutex mutex_;
    std::map<pid_t, std::weak_ptr<ReapMailbox>> mailboxes_;
};

}  // namespace vexlo_emu
