/*
 * Finds the first edge of one channel in a capture made of fixed-size frames, the channel being a
 * byte compared with a threshold or one bit of a byte. search walks alternating levels:
 * next_change skips 256-frame blocks that a probe shows never leave the current level, then steps
 * frame by frame, and each change is tested against the wanted direction. search_any_stride makes
 * 1-, 2-, 4- and 8-byte frames compile-time constants, so the block loops have a fixed step.
 */
#include "trigger.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace morvane_common {

namespace {

// Frames tested at once for "any frame not at the current level", in a loop
// of fixed length that the compiler turns into vector code.
constexpr std::size_t block_frames = 256;

// A frame size for which whole frames can be read as one unsigned word.
template <std::size_t Stride>
concept WordSized = Stride == 1 || Stride == 2 || Stride == 4 || Stride == 8;

// Maps a WordSized frame size to the unsigned type of that width; other values, 0 included, fall
// to std::uint64_t but are only used under WordSized.
template <std::size_t Stride>
using FrameWord = std::conditional_t<
    Stride == 1, std::uint8_t,
    std::conditional_t<Stride == 2, std::uint16_t, std::conditional_t<Stride == 4, std::uint32_t, std::uint64_t>>>;

// Probes read the byte at `offset` in each frame. Stride is the frame size
// when known at compile time, 0 otherwise; `step` is the frame size.

struct AnalogProbe {
    std::uint8_t threshold;

    bool high(std::uint8_t sample) const { return sample >= threshold; }

    template <std::size_t Stride>
    bool block_leaves(const std::uint8_t* frames, std::size_t step, std::size_t offset, bool high_now) const {
        const std::uint8_t* first = frames + offset;
        // While high, a block leaves once its lowest sample is below the threshold: threshold 128
        // and samples 200, 130, 90 give 90, a leave. While low, its highest sample reaching the
        // threshold is a leave.
        if (high_now) {
            std::uint8_t lowest = 0xFF;
            for (std::size_t i = 0; i < block_frames; ++i) {
                lowest = std::min(lowest, first[i * step]);
            }
            return lowest < threshold;
        }
        std::uint8_t highest = 0;
        for (std::size_t i = 0; i < block_frames; ++i) {
            highest = std::max(highest, first[i * step]);
        }
        return highest >= threshold;
    }
};

struct DigitalProbe {
    std::uint8_t mask;

    bool high(std::uint8_t sample) const { return (sample & mask) != 0; }

    template <std::size_t Stride>
    bool block_leaves(const std::uint8_t* frames, std::size_t step, std::size_t offset, bool high_now) const {
        // Whole frames are read as one word; memcpy avoids an unaligned or type-punned load.
        if constexpr (WordSized<Stride>) {
            // Bits do not mix under AND and OR, so whole frames are reduced
            // at once and the line's bit is picked from the result.
            using Word = FrameWord<Stride>;
            Word all = static_cast<Word>(~Word{0});
            Word any = 0;
            for (std::size_t i = 0; i < block_frames; ++i) {
                Word frame;
                std::memcpy(&frame, frames + i * Stride, sizeof frame);
                all &= frame;
                any |= frame;
            }
            // While high, the line leaves if any frame has its bit clear, which clears that bit in
            // the AND; while low, it leaves if any frame has it set, which sets it in the OR.
            const Word reduced = high_now ? all : any;
            const bool line_high = ((reduced >> (8 * (offset & (Stride - 1)))) & mask) != 0;
            return high_now ? !line_high : line_high;
        } else {
            const std::uint8_t* first = frames + offset;
            std::uint8_t all = 0xFF;
            std::uint8_t any = 0;
            for (std::size_t i = 0; i < block_frames; ++i) {
                all &= first[i * step];
                any |= first[i * step];
            }
            return high_now ? (all & mask) == 0 : (any & mask) != 0;
        }
    }
};

// Takes the level just entered: Rising matches a change to high, Falling one to low.
bool is_edge(TriggerEdgeDir edge, bool new_level_high) {
    switch (edge) {
    case TriggerEdgeDir::Rising:
        return new_level_high;
    case TriggerEdgeDir::Falling:
        return !new_level_high;
    case TriggerEdgeDir::Any:
        return true;
    }
    return false;
}

template <std::size_t Stride, class Probe>
TriggerSearchResult search(const std::uint8_t* data, std::size_t stride, std::size_t offset, std::size_t frames,
                           Probe probe, TriggerEdgeDir edge, std::uint8_t previous) {
    const std::size_t step = Stride != 0 ? Stride : stride;
    const auto high_at = [&](std::size_t k) { return probe.high(data[k * step + offset]); };

    // First frame at or after k whose level is not high_now.
    const auto next_change = [&](std::size_t k, bool high_now) {
        // k never passes frames, so the subtraction cannot wrap. Blocks are skipped only while a
        // whole one remains; the second loop finds the exact frame inside the block that leaves,
        // or scans the tail.
        while (frames - k >= block_frames &&
               !probe.template block_leaves<Stride>(data + k * step, step, offset, high_now)) {
            k += block_frames;
        }
        while (k < frames && high_at(k) == high_now) {
            ++k;
        }
        return k;
    };

    // A known previous level lets frame 0 be an edge: previous low and frame 0 high is a rising
    // edge at index 0. Any other value takes frame 0's level as the start and searches from frame
    // 1.
    bool high_now = previous == level_high;
    std::size_t k = 0;
    if (previous != level_low && previous != level_high) {
        high_now = high_at(0);
        k = 1;
    }
    // The callers' checks guarantee at least one frame.
    const auto last_level = [&] { return high_at(frames - 1) ? level_high : level_low; };
    for (;;) {
        k = next_change(k, high_now);
        if (k == frames) {
            return {false, 0, last_level()};
        }
        high_now = !high_now;
        // A change the wrong way is passed over: for a falling edge with frames low, high from 3
        // and low from 7, the change at 3 is skipped and 7 is returned.
        if (is_edge(edge, high_now)) {
            return {true, k, last_level()};
        }
        ++k;
    }
}

template <class Probe>
TriggerSearchResult search_any_stride(std::span<const std::uint8_t> data, std::size_t stride, std::size_t offset,
                                      Probe probe, TriggerEdgeDir edge, std::uint8_t previous) {
    // Bytes after the last whole frame are not searched.
    const std::size_t frames = data.size() / stride;
    switch (stride) {
    case 1:
        return search<1>(data.data(), stride, offset, frames, probe, edge, previous);
    case 2:
        return search<2>(data.data(), stride, offset, frames, probe, edge, previous);
    case 4:
        return search<4>(data.data(), stride, offset, frames, probe, edge, previous);
    case 8:
        return search<8>(data.data(), stride, offset, frames, probe, edge, previous);
    default:
        return search<0>(data.data(), stride, offset, frames, probe, edge, previous);
    }
}

}  // namespace

TriggerSearchResult find_trigger_analog(std::span<const std::uint8_t> data, std::size_t stride, std::size_t channel,
                                        std::uint8_t threshold, TriggerEdgeDir edge, std::uint8_t previous) {
    // channel >= stride also rejects stride 0, and stride > data.size() a capture without one
    // whole frame; either echoes previous with found false.
    if (channel >= stride || stride > data.size()) {
        return {false, 0, previous};
    }
    return search_any_stride(data, stride, channel, AnalogProbe{threshold}, edge, previous);
}

TriggerSearchResult find_trigger_digital(std::span<const std::uint8_t> data, std::size_t stride, std::size_t line,
                                         TriggerEdgeDir edge, std::uint8_t previous) {
    if (stride == 0 || stride > data.size() || line / 8 >= stride) {
        return {false, 0, previous};
    }
    const auto mask = static_cast<std::uint8_t>(1u << (line % 8));
    return search_any_stride(data, stride, line / 8, DigitalProbe{mask}, edge, previous);
}

}  // namespace morvane_common
