/*
 * Encodes the waveform header byte by byte in little-endian order, whatever the host order, and
 * sends a header with no samples as a complete answer.
 */
#include "protocol.h"

#include <bit>

namespace morvane_common {

namespace {

// Lowest byte first: a std::uint16_t of 0x1234 appends 0x34, then 0x12.
template <class T>
void append_le(std::vector<std::uint8_t>& buffer, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

// The widths 4 + 2 + 8 + 8 + 8 + 8 add up to the 38 of encoded_size; the signed fields and the
// double's bits are reinterpreted as std::uint64_t before encoding.
IoResult<void> WaveformHeader::write_to(std::vector<std::uint8_t>& buffer) const {
    append_le(buffer, sequence);
    append_le(buffer, channel_count);
    append_le(buffer, sample_count);
    append_le(buffer, static_cast<std::uint64_t>(timescale_fs));
    append_le(buffer, static_cast<std::uint64_t>(trigger_phase_fs));
    append_le(buffer, std::bit_cast<std::uint64_t>(cycle_rate));
    return {};
}

std::int64_t hz_to_fs(std::int64_t rate_hz) {
    constexpr std::int64_t femtoseconds_per_second = 1'000'000'000'000'000;
    // Integer division truncates: 3 Hz gives 333333333333333 fs.
    return rate_hz == 0 ? 0 : femtoseconds_per_second / rate_hz;
}

IoResult<void> send_empty_header(TcpStream& data_stream, std::uint32_t sequence, std::uint16_t channel_count) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(WaveformHeader::encoded_size);
    // Every field apart from these two keeps its zero default, so sample_count 0 announces that no
    // frames follow.
    const WaveformHeader header{.sequence = sequence, .channel_count = channel_count};
    if (auto encoded = header.write_to(buffer); !encoded) {
        return encoded;
    }
    return data_stream.write_all(buffer);
}

}  // namespace morvane_common
