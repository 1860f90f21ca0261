/*
 * Produces the sample data for the emulated signals: it parses and prints signal specs, computes
 * one sample per index, and packs one period into bytes. SampleStream::make repeats that period
 * into a table, and SampleStreamCache keeps the last table until any setting changes. pack_period
 * picks the fixed 0..255 ramp, the one-hot emulation pattern or the configured signal, masks
 * samples to the enabled channels, and packs either whole bytes per sample or several samples per
 * byte.
 */
#include "vexlo_emu/signal.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

namespace vexlo_emu {
namespace {

using morvane_common::fail_with;

constexpr std::uint64_t kDemoPeriod = 65024;  // 256 triangles of 254 samples
constexpr std::uint64_t kTrianglePeriod = 254;
// 4 × 254, and 65024 is 64 × 1016, so the sine also completes whole cycles in each demo period.
constexpr std::uint64_t kSinePeriod = 1016;
constexpr std::uint64_t kUartBitSamples = 8;
constexpr std::uint64_t kUartStart = 1024;
constexpr unsigned kUartLine = 7;
constexpr std::size_t kMinTableBytes = 256 * 1024;

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or spaces and every character must be consumed, so "12a" and "" are
    // refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// 8N1 frames of the demo text, idle high around them.
unsigned uart_level(std::uint64_t sample) {
    if (sample < kUartStart) {
        return 1;
    }
    // Bit 0 of a frame is the low start bit, bits 1 to 8 are the character LSB first, and bit 9 is
    // the high stop bit. For example, sample 1104 gives bit 10, frame 1, in_frame 0, so it is a
    // start bit.
    const std::uint64_t bit = (sample - kUartStart) / kUartBitSamples;
    const std::uint64_t frame = bit / 10;
    if (frame >= kDemoUartText.size()) {
        return 1;
    }
    const unsigned in_frame = bit % 10;
    if (in_frame == 0) {
        return 0;
    }
    if (in_frame == 9) {
        return 1;
    }
    return (static_cast<unsigned char>(kDemoUartText[frame]) >> (in_frame - 1)) & 1;
}

std::uint32_t demo_sample(std::uint64_t index) {
    const std::uint64_t i = index % kDemoPeriod;
    const std::uint64_t t = i % kTrianglePeriod;
    // Rises from 0 to 127 and falls back, so it fits bits 0 to 6 below the UART line; t = 200
    // gives 54.
    const std::uint32_t triangle = t <= kTrianglePeriod / 2 ? t : kTrianglePeriod - t;
    const double phase = 2.0 * M_PI * static_cast<double>(i % kSinePeriod) / kSinePeriod;
    // Ranges from 0 to 255 over bits 8 to 15; at phase 0, lround(127.5) gives 128.
    const auto sine = static_cast<std::uint32_t>(std::lround(127.5 + 127.5 * std::sin(phase)));
    return triangle | (uart_level(i) << kUartLine) | (sine << 8);
}

std::uint64_t sample_period(const SignalSpec& signal, TestPattern pattern, unsigned channels) {
    if (pattern == TestPattern::Emulation) {
        // The emulation pattern is one-hot and rotates through the channels, so it repeats after
        // channels samples.
        return channels;
    }
    switch (signal.kind) {
    case SignalKind::Counter:
        return std::uint64_t{1} << channels;
    case SignalKind::Demo:
        return kDemoPeriod;
    case SignalKind::Square:
        return signal.period;
    }
    // Reached only by a kind outside the enum.
    return 1;
}

std::uint32_t pattern_sample(const SignalSpec& signal, TestPattern pattern, unsigned channels,
                             std::uint64_t index) {
    if (pattern == TestPattern::Emulation) {
        return 1u << (index % channels);
    }
    return signal_sample(signal, channels, index);
}

// One period of the packed byte stream.
std::vector<std::uint8_t> pack_period(const SignalSpec& signal, TestPattern pattern, unsigned channels,
                                      std::uint32_t mask) {
    if (pattern == TestPattern::UsbTest) {
        std::vector<std::uint8_t> bytes(256);
        // This ramp ignores the signal, channels and mask.
        std::iota(bytes.begin(), bytes.end(), 0);
        return bytes;
    }
    const std::uint64_t samples = sample_period(signal, pattern, channels);
    // When channels is 32 or more, 0 - 1 wraps to all ones; with 4 channels and a mask of 0xFFFF
    // it gives 0xF.
    const std::uint32_t lane_mask = mask & ((channels >= 32 ? 0 : (1u << channels)) - 1);
    std::vector<std::uint8_t> bytes;
    if (channels >= 8) {
        // Each sample becomes channels/8 bytes, low byte first; 16 channels give 2 bytes.
        const unsigned width = channels / 8;
        bytes.resize(samples * width);
        for (std::uint64_t i = 0; i < samples; ++i) {
            const std::uint32_t value = pattern_sample(signal, pattern, channels, i) & lane_mask;
            for (unsigned b = 0; b < width; ++b) {
                bytes[i * width + b] = static_cast<std::uint8_t>(value >> (8 * b));
            }
        }
        return bytes;
    }
    const unsigned per_byte = 8 / channels;
    // Earlier samples go in lower bits, and the total is widened so the period ends on a byte
    // boundary. With 4 channels and a square period of 3, per_byte is 2, lcm(3, 2) is 6 samples,
    // which makes 3 bytes. resize zero-fills, which the |= below relies on.
    const std::uint64_t total = std::lcm(samples, std::uint64_t{per_byte});
    bytes.resize(total / per_byte);
    for (std::uint64_t i = 0; i < total; ++i) {
        const std::uint32_t value = pattern_sample(signal, pattern, channels, i) & lane_mask;
        bytes[i / per_byte] |= static_cast<std::uint8_t>(value << (channels * (i % per_byte)));
    }
    return bytes;
}

}  // namespace

Result<SignalSpec> SignalSpec::parse(std::string_view text) {
    if (text == "counter") {
        return SignalSpec{SignalKind::Counter, 0, 0};
    }
    if (text == "demo") {
        return SignalSpec{SignalKind::Demo, 0, 0};
    }
    constexpr std::string_view square = "square:";
    if (text.starts_with(square)) {
        const std::string_view rest = text.substr(square.size());
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            const auto line = parse_number(rest.substr(0, colon));
            const auto period = parse_number(rest.substr(colon + 1));
            // Any failure, whether a missing colon, a non-number or a value out of range, falls
            // through to the one message below.
            if (line && period && *line < 16 && *period >= 2 && *period <= kMaxSquarePeriod) {
                return SignalSpec{SignalKind::Square, static_cast<unsigned>(*line), *period};
            }
        }
        return fail_with("square needs a LINE from 0 to 15 and a PERIOD from 2 to " +
                         std::to_string(kMaxSquarePeriod) + " samples: " + std::string(text));
    }
    return fail_with("unknown signal: " + std::string(text) + " (counter, demo or square:LINE:PERIOD)");
}

std::string SignalSpec::to_string() const {
    switch (kind) {
    case SignalKind::Counter:
        return "counter";
    case SignalKind::Demo:
        return "demo";
    case SignalKind::Square:
        return "square:" + std::to_string(line) + ":" + std::to_string(period);
    }
    return {};
}

std::uint32_t signal_sample(const SignalSpec& signal, unsigned channels, std::uint64_t index) {
    const std::uint32_t lanes = channels >= 32 ? ~0u : (1u << channels) - 1;
    switch (signal.kind) {
    case SignalKind::Counter:
        return static_cast<std::uint32_t>(index) & lanes;
    case SignalKind::Demo:
        return demo_sample(index) & lanes;
    case SignalKind::Square:
        // Low for the first period/2 samples, then high; period 5 gives indices 0 and 1 low, 2 to
        // 4 high. A line outside the channel count is masked to 0.
        return (index % signal.period >= signal.period / 2 ? 1u << signal.line : 0u) & lanes;
    }
    return 0;
}

std::shared_ptr<const SampleStream> SampleStream::make(const SignalSpec& signal, TestPattern pattern,
                                                       unsigned channels, std::uint32_t enabled_mask,
                                                       Header header) {
    std::vector<std::uint8_t> period = pack_period(signal, pattern, channels, enabled_mask);
    const std::size_t period_bytes = period.size();
    // At least one spare period past the minimum, so that a piece may start
    // anywhere within the first period and still run kMinTableBytes long.
    const std::size_t repeats = (std::max(kMinTableBytes, period_bytes) + period_bytes - 1) / period_bytes + 1;
    std::vector<std::uint8_t> table(repeats * period_bytes);
    for (std::size_t r = 0; r < repeats; ++r) {
        std::memcpy(table.data() + r * period_bytes, period.data(), period_bytes);
    }
    // Ids start at 1 and are shared by the whole process, so no stream has id 0; fetch_add gives
    // concurrent calls distinct ids.
    static std::atomic<std::uint64_t> next_id{1};
    return std::shared_ptr<const SampleStream>(
        new SampleStream(next_id.fetch_add(1), channels, header, std::move(table), period_bytes));
}

std::shared_ptr<const SampleStream> SampleStreamCache::get(const SignalSpec& signal, TestPattern pattern,
                                                           unsigned channels, std::uint32_t enabled_mask,
                                                           SampleStream::Header header) {
    const Settings settings{signal, pattern, channels, enabled_mask, header};
    // A change in any setting replaces only the cache's reference; the earlier stream lives on
    // while others still hold it.
    if (settings_ != settings) {
        stream_ = SampleStream::make(signal, pattern, channels, enabled_mask, header);
        settings_ = settings;
    }
    return stream_;
}

void SampleStream::copy(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    // Each piece is copied in the order for_each_piece hands it over, and out advances past it.
    for_each_piece(offset, length, [&out](const std::uint8_t* piece, std::size_t n) {
        std::memcpy(out, piece, n);
        out += n;
    });
}

}  // namespace vexlo_emu
