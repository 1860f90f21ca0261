/*
 * Reads and writes 32-bit values as four little-endian bytes, lowest byte first.
 */
#include "device_model.h"

namespace vexlo_emu {

std::uint32_t load_le32(const std::uint8_t* bytes) {
    // The top byte is widened to unsigned first, since shifting it into bit 31 of an int could
    // overflow.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void store_le32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace vexlo_emu
