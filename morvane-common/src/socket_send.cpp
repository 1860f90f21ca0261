#include "socket_send.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace morvane_common {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Less than this taken within a write time-out counts as no progress: a
// stopped client's kernel still takes a trickle now and then.
constexpr std::size_t progress_floor = 64 * 1024;

// Holds a write to its time-out, counted afresh each time the peer has
// taken progress_floor bytes.
class WriteProgress {
public:
    explicit WriteProgress(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    void took(std::size_t bytes) {
        taken_in_window_ += bytes;
        if (taken_in_window_ >= progress_floor) {
            window_start_ = std::chrono::steady_clock::now();
            taken_in_window_ = 0;
        }
    }

    // Waits until the socket may take more; WriteTimeout once the peer has
    // taken too little for the whole time-out. A wait that runs out the
    // window is the time-out itself: room a send could still find then,
    // too little to wake a writer, is what the receiving kernel freed on its
    // own rather than what the client read, and counting it would start the
    // window afresh.
    IoResult<void> wait_writable(int fd) const {
        using namespace std::chrono;
        const auto left = ceil<milliseconds>(window_start_ + timeout_ - steady_clock::now());
        if (left <= milliseconds::zero()) {
            return fail(std::error_code(TwinLanError::WriteTimeout));
        }
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return fail(last_error());
        }
        if (ready == 0) {
            return fail(std::error_code(TwinLanError::WriteTimeout));
        }
        return {};
    }

private:
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
    std::size_t taken_in_window_ = 0;
};

// Larger than the default 64 KiB: fewer system calls per block.
constexpr int pipe_bytes = 1 << 20;

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

IoResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(last_error());
    }
    Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
    // Where the system allows no pipe this large, the default serves.
    static_cast<void>(::fcntl(pipe.write.get(), F_SETPIPE_SZ, pipe_bytes));
    return pipe;
}

// splice() has no MSG_NOSIGNAL: a socket whose peer is gone raises SIGPIPE
// at the thread that splices into it. Held back for the guard's life, and
// taken back before the thread's mask is restored, so that a vanished peer
// is an error like any other.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    }
    ~SigpipeHeld() {
        if (!sigismember(&previous_, SIGPIPE)) {
            const timespec no_wait{};
            while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t sigpipe_{};
    sigset_t previous_{};
};

// splice() waits on a socket unless the socket itself is non-blocking, so it
// is made so while pages are lent. The flag belongs to the socket's open
// file, which no other thread reads or writes meanwhile.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (changes()) {
            ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        }
    }
    ~NonBlocking() {
        if (changes()) {
            ::fcntl(fd_, F_SETFL, flags_);
        }
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    bool changes() const { return flags_ >= 0 && (flags_ & O_NONBLOCK) == 0; }

    int fd_;
    int flags_;
};

// Drops the pages lent so far from the block: the socket holds them until
// its peer has read them, and the block's memory must not be one with them
// when it is written again.
class LentPages {
public:
    explicit LentPages(std::uint8_t* first) : first_(first), end_(first) {}
    ~LentPages() {
        if (end_ != first_) {
            ::madvise(first_, static_cast<std::size_t>(end_ - first_), MADV_DONTNEED);
        }
    }
    LentPages(const LentPages&) = delete;
    LentPages& operator=(const LentPages&) = delete;

    std::uint8_t* end() const { return end_; }
    void lent(std::size_t bytes) { end_ += bytes; }

private:
    std::uint8_t* first_;
    std::uint8_t* end_;
};

// Lends the whole pages [first, last) to the socket through `pipe`.
IoResult<void> splice_pages(int fd, const Pipe& pipe, std::uint8_t* first, std::uint8_t* last,
                            std::chrono::milliseconds timeout) {
    WriteProgress progress(timeout);
    const NonBlocking non_blocking(fd);
    const SigpipeHeld sigpipe_held;
    LentPages pages(first);
    std::size_t in_pipe = 0;
    while (pages.end() < last || in_pipe > 0) {
        if (in_pipe == 0) {
            iovec range{pages.end(), static_cast<std::size_t>(last - pages.end())};
            // The pipe is empty, so it takes as much as it holds.
            const ssize_t taken = ::vmsplice(pipe.write.get(), &range, 1, SPLICE_F_NONBLOCK);
            if (taken < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_error());
            }
            pages.lent(static_cast<std::size_t>(taken));
            in_pipe = static_cast<std::size_t>(taken);
        }
        const unsigned more = pages.end() < last ? SPLICE_F_MORE : 0;
        const ssize_t sent =
            ::splice(pipe.read.get(), nullptr, fd, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        if (sent > 0) {
            in_pipe -= static_cast<std::size_t>(sent);
            progress.took(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(last_error());
        }
        if (auto waited = progress.wait_writable(fd); !waited) {
            return waited;
        }
    }
    return {};
}

}  // namespace

IoResult<void> send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    WriteProgress progress(timeout);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone away is an error, not a signal.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            progress.took(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(last_error());
        }
        if (auto waited = progress.wait_writable(fd); !waited) {
            return waited;
        }
    }
    return {};
}

IoResult<void> send_all_lending_pages(int fd, std::span<std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    static const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto end = begin + bytes.size();
    const std::uintptr_t first = (begin + page_size - 1) & ~(page_size - 1);
    const std::uintptr_t last = end & ~(page_size - 1);
    auto pipe = make_pipe();
    // Without a whole page, or out of descriptors for a pipe, it is copied.
    if (last <= first || !pipe) {
        return send_all(fd, bytes, timeout);
    }
    const std::size_t head = first - begin;
    if (auto sent = send_all(fd, bytes.first(head), timeout); !sent) {
        return sent;
    }
    if (auto sent = splice_pages(fd, pipe.value(), bytes.data() + head, bytes.data() + (last - begin), timeout); !sent) {
        return sent;
    }
    return send_all(fd, bytes.subspan(last - begin), timeout);
}

}  // namespace morvane_common
