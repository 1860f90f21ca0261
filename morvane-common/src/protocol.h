#pragma once

#include "result.h"
#include "twinlan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace morvane_common {

// The byte a client sends on the data connection when it wants a waveform.
inline constexpr std::uint8_t readiness_byte = 0x4B;

// Each write of a sample block carries at most this many frames.
inline constexpr std::size_t frames_per_slice = 262'144;

// The packed little-endian header that starts every answer on the data
// connection; sample_count frames follow it when it is not 0.
struct WaveformHeader {
    static constexpr std::size_t encoded_size = 38;

    std::uint32_t sequence = 0;
    std::uint16_t channel_count = 0;
    std::uint64_t sample_count = 0;
    std::int64_t timescale_fs = 0;
    std::int64_t trigger_phase_fs = 0;
    double cycle_rate = 0.0;

    // Appends the encoded header to buffer.
    IoResult<void> write_to(std::vector<std::uint8_t>& buffer) const;
};

// Sample period in femtoseconds of a rate in Hz; 0 for a rate of 0.
std::int64_t hz_to_fs(std::int64_t rate_hz);

// An answer without samples.
IoResult<void> send_empty_header(TcpStream& data_stream, std::uint32_t sequence, std::uint16_t channel_count);

// Hands data to write in slices of at most frames_per_slice frames, straight
// from the buffer, stopping at the first failed write.
template <class Write>
IoResult<void> write_sample_block(std::span<const std::uint8_t> data, std::uint16_t unit_size, Write&& write) {
    const std::size_t slice_size = frames_per_slice * unit_size;
    for (std::size_t offset = 0; offset < data.size(); offset += slice_size) {
        const auto slice = data.subspan(offset, std::min(slice_size, data.size() - offset));
        if (IoResult<void> status = write(slice); !status) {
            return status;
        }
    }
    return {};
}

}  // namespace morvane_common
