/*
 * Writes each sample stream once to a file named by its id under the testbed's stream directory,
 * and deletes a stream's file once its last shared owner is gone. publish() holds the mutex,
 * answers a repeat call from its record of the earlier outcome, prunes expired streams, then
 * writes. write() builds the fixed header, places the sample table at a page offset and renames a
 * temporary file into place. The map holds only weak references, so publishing never keeps a
 * stream alive.
 */
#include "stream_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexlo_emu/reap_mailbox.h"

namespace vexlo_emu {
namespace {

// The table starts on a page of its own.
constexpr std::size_t kTableOffset = 4096;

// pwrite may write fewer bytes than asked, so this loops; EINTR retries, while any other error or
// a zero-byte write fails. It writes at the given offset, not at the descriptor's position.
bool write_all(int fd, const void* bytes, std::size_t length, off_t at) {
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, from, length, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        from += n;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

StreamFiles::StreamFiles(const std::string& root) : directory_(root + "/" VEXLO_STREAM_DIR) {}

std::string StreamFiles::path(std::uint64_t id) const {
    return directory_ + "/" + std::to_string(id);
}

bool StreamFiles::publish(const std::shared_ptr<const SampleStream>& stream) {
    std::lock_guard lock(mutex_);
    // A repeated id returns the earlier outcome, failure included, without writing again.
    if (const auto it = published_.find(stream->id()); it != published_.end()) {
        return it->second.written;
    }
    // Expired streams are pruned only here, so a dead stream's file stays until the next publish.
    remove_dead();
    const bool written = write(*stream);
    published_.emplace(stream->id(), Entry{stream, written});
    return written;
}

bool StreamFiles::write(const SampleStream& stream) const {
    static_assert(sizeof(vexlo_stream_file) <= kTableOffset);
    vexlo_stream_file head{};
    head.magic = VEXLO_STREAM_MAGIC;
    head.id = stream.id();
    head.header_bytes = stream.header().size();
    static_assert(sizeof head.header >= std::tuple_size_v<SampleStream::Header>);
    std::memcpy(head.header, stream.header().data(), stream.header().size());
    head.period = stream.period();
    head.table_offset = kTableOffset;
    head.table_bytes = stream.table().size();

    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // Written aside and renamed into place: a client maps it whole or not at all.
    const std::string final_path = path(stream.id());
    const std::string temporary = final_path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // The header goes at offset 0 and the table at 4096; the bytes between them read as zeros.
    const bool written = write_all(fd, &head, sizeof head, 0) &&
                         write_all(fd, stream.table().data(), stream.table().size(), kTableOffset);
    ::close(fd);
    // Any failure unlinks the temporary file, so no partial file stays under either name.
    if (!written || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void StreamFiles::remove_dead() {
    std::erase_if(published_, [this](const auto& entry) {
        if (!entry.second.stream.expired()) {
            return false;
        }
        if (entry.second.written) {
            ::unlink(path(entry.first).c_str());
        }
        return true;
    });
}

}  // namespace vexlo_emu
