#pragma once

// The device node is a FIFO instead of umockdev's regular file, so that
// poll() on it tells the truth: libusb waits for POLLOUT, which an empty pipe
// gives and a full one does not. Filling the pipe parks the client's event
// loop; draining it wakes the client to reap.

#include <string>

#include "result.h"

namespace vexlo_emu {

class WakeFifo {
public:
    WakeFifo() = default;
    ~WakeFifo();
    WakeFifo(const WakeFifo&) = delete;
    WakeFifo& operator=(const WakeFifo&) = delete;

    // Replaces the node at path with a FIFO and keeps a descriptor on it.
    morvane_common::Status create(const std::string& path);
    void set_ready(bool ready);

private:
    int fd_ = -1;
    bool ready_ = true;
};

}  // namespace vexlo_emu
