#pragma once

// The vendor-request side of an analyzer model. Standard requests and the
// usbfs plumbing are the same for both models and live elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bulk_endpoint.h"

namespace vexlo_emu {

struct SetupPacket {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool in() const { return (request_type & 0x80) != 0; }
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // The data of an IN request (empty for OUT), or nothing to stall the request.
    virtual std::optional<std::vector<std::uint8_t>> vendor_request(const SetupPacket& setup,
                                                                    std::span<const std::uint8_t> out,
                                                                    Clock::time_point now) = 0;
};

std::uint32_t load_le32(const std::uint8_t* bytes);
void store_le32(std::uint8_t* bytes, std::uint32_t value);

}  // namespace vexlo_emu
