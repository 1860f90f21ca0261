/*
 * Handles the Lite's one vendor request: a write with value and index 0 and one word of data. Its
 * first two bytes give the rate in MHz, little-endian, and the third byte the channel count. The
 * stream runs at rate × channels / 8 bytes per second, so 100 MHz with 8 channels gives 100 MB/s.
 * Anything else returns nullopt.
 */
#include "lite_model.h"

#include "vexlo_emu/wire.h"

namespace vexlo_emu {

using namespace wire;

std::optional<std::vector<std::uint8_t>> LiteModel::vendor_request(const SetupPacket& setup,
                                                                   std::span<const std::uint8_t> out,
                                                                   Clock::time_point now) {
    if (setup.request_type != kVendorWriteType || setup.request != kLiteRunRequest || setup.value != 0 ||
        setup.index != 0 || out.size() != kWordBytes) {
        return std::nullopt;
    }
    const unsigned rate_mhz = out[0] | (out[1] << 8);
    const unsigned channels = out[2];
    if (rate_mhz == 0 || (channels != 2 && channels != 4 && channels != 8)) {
        return std::nullopt;
    }
    const SampleStream::Header header{'V', 'L', static_cast<std::uint8_t>(channels), 0};
    endpoint_.start(streams_.get(signal_, TestPattern::None, channels, 0xFF, header),
                    rate_mhz * 1e6 * channels / 8.0, now);
    return std::vector<std::uint8_t>{};
}

}  // namespace vexlo_emu
