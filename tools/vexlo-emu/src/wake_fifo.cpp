/*
 * Turns the device node into a FIFO whose fill level drives poll(). create opens it read-write and
 * non-blocking, so no peer is needed, then fills it. set_ready drains the pipe to wake clients or
 * refills it to park them, and does nothing when the state is unchanged.
 */
#include "wake_fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo_emu {

namespace {
// The pipe is shrunk to this size, so filling or draining it moves little data.
constexpr int kPipeBytes = 4096;
}

WakeFifo::~WakeFifo() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

morvane_common::Status WakeFifo::create(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) != 0) {
        return morvane_common::fail_with("mkfifo " + path + ": " + std::strerror(errno));
    }
    // With O_NONBLOCK, the read and write loops stop at EAGAIN once the pipe is empty or full.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return morvane_common::fail_with("open " + path + ": " + std::strerror(errno));
    }
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    // ready_ starts true, so this call really fills the pipe and parks clients until the first
    // set_ready(true).
    set_ready(false);
    return {};
}

void WakeFifo::set_ready(bool ready) {
    if (fd_ < 0 || ready == ready_) {
        return;
    }
    char buffer[kPipeBytes] = {};
    if (ready) {
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    } else {
        while (::write(fd_, buffer, sizeof buffer) > 0) {
        }
    }
    ready_ = ready;
}

}  // namespace vexlo_emu
