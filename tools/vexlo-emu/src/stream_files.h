#pragma once

// Each run's stream written once to a file in the testbed, for the client
// processes that copy a reaped URB's data from it themselves (see
// vexlo_emu/reap_mailbox.h); the file of a stream the emulator no longer has
// goes, while the clients that mapped it keep their mapping.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vexlo_emu/signal.h"

namespace vexlo_emu {

class StreamFiles {
public:
    // root: the testbed's directory.
    explicit StreamFiles(const std::string& root);

    // True once the stream's file is in place, whole; a stream whose file
    // could not be written is not tried again.
    bool publish(const std::shared_ptr<const SampleStream>& stream);

private:
    std::string path(std::uint64_t id) const;
    bool write(const SampleStream& stream) const;
    void remove_dead();

    std::string directory_;
    std::mutex mutex_;
    struct Entry {
        std::weak_ptr<const SampleStream> stream;
        bool written = false;
    };
    std::map<std::uint64_t, Entry> published_;
};

}  // namespace vexlo_emu
