#pragma once

// What the Vexlo analyzers speak on the wire besides their USB identifiers,
// as typed constants for the emulator: the values themselves are the ones the
// driver uses, from the shared vexlo_usb_ids.h.

#include <cstddef>
#include <cstdint>

#include "vexlo_usb_ids.h"

namespace vexlo_emu::wire {

// USB bmRequestType of a vendor request to the device, device to host and back.
inline constexpr std::uint8_t kVendorReadType = 0xC0;
inline constexpr std::uint8_t kVendorWriteType = 0x40;

inline constexpr std::uint8_t kProReadRequest = VEXLO_REQ_READ;
inline constexpr std::uint8_t kProWriteRequest = VEXLO_REQ_PRO_WRITE;
inline constexpr std::uint8_t kLiteRunRequest = VEXLO_REQ_LITE_RUN;

// Every vendor transfer moves one 32-bit little-endian word.
inline constexpr std::uint16_t kWordBytes = VEXLO_CTRL_XFER_LEN;

inline constexpr std::uint16_t kRegCtrl = REG_CTRL;
inline constexpr std::uint16_t kRegAuxHdr = REG_AUX_HDR;
inline constexpr std::uint16_t kRegAuxData = REG_AUX_DATA;

inline constexpr std::uint32_t kCtrlStop = VEXLO_CTRL_STOP;
inline constexpr std::uint32_t kCtrlRun = VEXLO_CTRL_RUN;
inline constexpr std::uint32_t kCtrlReset = VEXLO_CTRL_RESET;

inline constexpr std::uint32_t kAuxChannel = AUX_CHANNEL;
inline constexpr std::uint32_t kAuxSampleRate = AUX_SAMPLERATE;
inline constexpr std::uint32_t kAuxVref = AUX_VREF;
inline constexpr std::uint32_t kAuxTestMode = AUX_TEST_MODE;

inline constexpr std::uint32_t kAuxReadyBit = VEXLO_AUX_HDR_READY;
inline constexpr unsigned kAuxLengthShift = VEXLO_AUX_HDR_LEN_SHIFT;
inline constexpr std::uint32_t kAuxLengthMask = VEXLO_AUX_HDR_LEN_MASK;
// The emulated Pro's data window: the largest block a host can hold.
inline constexpr std::size_t kAuxWindowBytes = 60;

inline constexpr std::uint32_t kTestModeNormal = VEXLO_TEST_MODE_NORMAL;
inline constexpr std::uint32_t kTestModeUsb = VEXLO_TEST_MODE_USB_TEST;
inline constexpr std::uint32_t kTestModeEmulation = VEXLO_TEST_MODE_EMULATION;

// Each run's bulk stream starts with a header of this size before the samples.
inline constexpr std::size_t kStreamHeaderBytes = VEXLO_STREAM_HEADER_LEN;

}  // namespace vexlo_emu::wire
