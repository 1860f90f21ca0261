#pragma once

// The signals an emulated analyzer samples, and the packed byte stream that
// one run of the device sends on its bulk endpoint.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vexlo_emu {

using morvane_common::Result;

enum class SignalKind { Counter, Demo, Square };

// "counter", "demo" or "square:LINE:PERIOD".
struct SignalSpec {
    SignalKind kind = SignalKind::Counter;
    unsigned line = 0;
    std::uint64_t period = 0;

    static Result<SignalSpec> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SignalSpec&) const = default;
};

// Square waves are built as one period of packed bytes, so their period is bounded.
inline constexpr std::uint64_t kMaxSquarePeriod = 1u << 22;

// What the Pro's test mode puts in place of the sampled signal.
enum class TestPattern { None, UsbTest, Emulation };

// Sample i of a signal at a channel count, channel Dn in bit n (before packing).
std::uint32_t signal_sample(const SignalSpec& signal, unsigned channels, std::uint64_t index);

// Text that the demo signal sends as UART frames on D7.
inline constexpr std::string_view kDemoUartText = "Vexlo demo: hello from the emulated analyzer\r\n";

// The bytes of one run: a header, then the samples packed for the channel
// count (2 and 4 channels several samples per byte, earliest in the lowest
// bits; 16 channels little-endian). The samples repeat with a fixed period,
// so any range is served from one precomputed table.
class SampleStream {
public:
    using Header = std::array<std::uint8_t, 4>;

    static std::shared_ptr<const SampleStream> make(const SignalSpec& signal, TestPattern pattern,
                                                    unsigned channels, std::uint32_t enabled_mask,
                                                    Header header);

    unsigned channels() const { return channels_; }
    // Unique among the streams of this process, from 1 on.
    std::uint64_t id() const { return id_; }

    // The bytes after the header repeat with period(); table() holds them
    // from the first on, more than one period long.
    const Header& header() const { return header_; }
    const std::vector<std::uint8_t>& table() const { return table_; }
    std::size_t period() const { return period_; }

    // Calls sink(const std::uint8_t*, std::size_t) for consecutive pieces that
    // together are the stream's bytes [offset, offset + length).
    template <class Sink>
    void for_each_piece(std::uint64_t offset, std::uint64_t length, Sink&& sink) const {
        while (length > 0 && offset < header_.size()) {
            const std::size_t n = std::min<std::uint64_t>(length, header_.size() - offset);
            sink(header_.data() + offset, n);
            offset += n;
            length -= n;
        }
        if (length == 0) {
            return;
        }
        std::size_t at = (offset - header_.size()) % period_;
        const std::size_t span = table_.size() - period_;
        while (length > 0) {
            const std::size_t n = std::min<std::uint64_t>(length, span);
            sink(table_.data() + at, n);
            at = (at + n) % period_;
            length -= n;
        }
    }

    void copy(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;

private:
    SampleStream(std::uint64_t id, unsigned channels, Header header, std::vector<std::uint8_t> table,
                 std::size_t period)
        : id_(id), channels_(channels), header_(header), table_(std::move(table)), period_(period) {}

    std::uint64_t id_;
    unsigned channels_;
    Header header_;
    std::vector<std::uint8_t> table_;
    std::size_t period_;
};

// The last run's stream, kept for the next run with the same settings: a
// device starts sampling at once, while making a stream takes the emulator's
// thread a few hundred microseconds on the way to answering the run request.
class SampleStreamCache {
public:
    std::shared_ptr<const SampleStream> get(const SignalSpec& signal, TestPattern pattern, unsigned channels,
                                            std::uint32_t enabled_mask, SampleStream::Header header);

private:
    struct Settings {
        SignalSpec signal;
        TestPattern pattern;
        unsigned channels;
        std::uint32_t enabled_mask;
        SampleStream::Header header;
        bool operator==(const Settings&) const = default;
    };
    std::optional<Settings> settings_;
    std::shared_ptr<const SampleStream> stream_;
};

}  // namespace vexlo_emu
