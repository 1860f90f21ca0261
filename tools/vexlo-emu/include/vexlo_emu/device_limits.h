#pragma once

// The bulk link and the FIFO of each emulated model: what bounds how fast
// its data reaches the host and how much it holds when the host is late; and
// the least time a control transfer takes on its bus.

#include <chrono>
#include <cstdint>

namespace vexlo_emu {

// The wire's bulk bandwidth: 3200 and 320 Mbit/s.
inline constexpr double kProWireBytesPerS = 400e6;
inline constexpr double kLiteWireBytesPerS = 40e6;
// What the link moves by default, below the wire: the USB FIFO bridges that
// analyzers are built on reach about 320 to 400 MB/s at SuperSpeed and 35 to
// 42 MB/s at high speed; the real devices' own figures are not known.
inline constexpr double kProLinkBytesPerS = 370e6;
inline constexpr double kLiteLinkBytesPerS = 38e6;
inline constexpr std::uint64_t kProFifoBytes = 8u << 20;
inline constexpr std::uint64_t kLiteFifoBytes = 1u << 20;

// SuperSpeed: setup, data and status stages and the firmware's handling take about 0.1 ms on an idle bus.
inline constexpr std::chrono::microseconds kProLeastControlLatency{100};
// High speed: a control transfer's stages and the firmware's answer span at least one 125 us microframe.
inline constexpr std::chrono::microseconds kLiteLeastControlLatency{125};

}  // namespace vexlo_emu
