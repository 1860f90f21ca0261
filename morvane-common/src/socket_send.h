#pragma once

#include "twinlan.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace morvane_common {

// Writes every byte to the socket `fd`, copying them into its buffers, in as
// many writes as it takes; WriteTimeout when the peer stops taking them.
IoResult<void> send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);

// As send_all, but the memory pages lying wholly inside `bytes` are lent to
// the socket instead of copied, which spares the sending thread a copy of a
// large block. Those pages leave the block once lent: afterwards it holds
// zeros where they were, and nothing written to its memory later can reach
// the peer in place of what was sent.
IoResult<void> send_all_lending_pages(int fd, std::span<std::uint8_t> bytes, std::chrono::milliseconds timeout);

}  // namespace morvane_common
