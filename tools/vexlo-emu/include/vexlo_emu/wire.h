#pragma once

// What the Vexlo analyzers speak on the wire besides their USB identifiers:
// vendor requests, the Pro's register map and aux blocks, and the bulk
// stream's header. The host driver needs the same values.

#include <cstddef>
#include <cstdint>

namespace vexlo_emu::wire {

inline constexpr std::uint8_t kVendorReadType = 0xC0;
inline constexpr std::uint8_t kVendorWriteType = 0x40;

inline constexpr std::uint8_t kProReadRequest = 0;
inline constexpr std::uint8_t kProWriteRequest = 1;
inline constexpr std::uint8_t kLiteRunRequest = 0xB1;

// Every vendor transfer moves one 32-bit little-endian word.
inline constexpr std::uint16_t kWordBytes = 4;

inline constexpr std::uint16_t kRegCtrl = 4;
inline constexpr std::uint16_t kRegAuxHdr = 12;
inline constexpr std::uint16_t kRegAuxData = 16;

inline constexpr std::uint32_t kCtrlStop = 0;
inline constexpr std::uint32_t kCtrlRun = 1;
inline constexpr std::uint32_t kCtrlReset = 2;

inline constexpr std::uint32_t kAuxChannel = 1;
inline constexpr std::uint32_t kAuxSampleRate = 2;
inline constexpr std::uint32_t kAuxVref = 3;
inline constexpr std::uint32_t kAuxTestMode = 5;

inline constexpr std::uint32_t kAuxReadyBit = 1u << 16;
inline constexpr unsigned kAuxLengthShift = 9;
inline constexpr std::uint32_t kAuxLengthMask = 0x7F;
inline constexpr std::size_t kAuxWindowBytes = 60;

inline constexpr std::uint32_t kTestModeNormal = 0;
inline constexpr std::uint32_t kTestModeUsb = 1;
inline constexpr std::uint32_t kTestModeEmulation = 2;

// Each run's bulk stream starts with a header of this size before the samples.
inline constexpr std::size_t kStreamHeaderBytes = 4;

}  // namespace vexlo_emu::wire
