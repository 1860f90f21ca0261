#pragma once

// The bulk link and the FIFO of each emulated model: what bounds how fast
// its data reaches the host and how much it holds when the host is late.

#include <cstdint>

namespace vexlo_emu {

// Bulk bandwidth: 3200 and 320 Mbit/s.
inline constexpr double kProLinkBytesPerS = 400e6;
inline constexpr double kLiteLinkBytesPerS = 40e6;
inline constexpr std::uint64_t kProFifoBytes = 8u << 20;
inline constexpr std::uint64_t kLiteFifoBytes = 1u << 20;

}  // namespace vexlo_emu
