#include "trigger.h"

#include <algorithm>

namespace morvane_common {

namespace {

// Frames tested at once for "any frame not at the current level", in a loop
// of fixed length that the compiler turns into vector code.
constexpr std::size_t block_frames = 256;

struct AnalogProbe {
    std::uint8_t threshold;

    bool high(std::uint8_t sample) const { return sample >= threshold; }

    template <std::size_t Stride>
    bool block_leaves(const std::uint8_t* first, std::size_t stride, bool high_now) const {
        const std::size_t step = Stride != 0 ? Stride : stride;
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
    bool block_leaves(const std::uint8_t* first, std::size_t stride, bool high_now) const {
        const std::size_t step = Stride != 0 ? Stride : stride;
        if (high_now) {
            std::uint8_t all = 0xFF;
            for (std::size_t i = 0; i < block_frames; ++i) {
                all &= first[i * step];
            }
            return (all & mask) == 0;
        }
        std::uint8_t any = 0;
        for (std::size_t i = 0; i < block_frames; ++i) {
            any |= first[i * step];
        }
        return (any & mask) != 0;
    }
};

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

// `channel` points at the probed byte of frame 0; Stride is the frame size
// when known at compile time, 0 otherwise.
template <std::size_t Stride, class Probe>
TriggerSearchResult search(const std::uint8_t* channel, std::size_t stride, std::size_t frames, Probe probe,
                           TriggerEdgeDir edge, std::uint8_t previous) {
    const std::size_t step = Stride != 0 ? Stride : stride;
    const auto high_at = [&](std::size_t k) { return probe.high(channel[k * step]); };

    // First frame at or after k whose level is not high_now.
    const auto next_change = [&](std::size_t k, bool high_now) {
        while (frames - k >= block_frames && !probe.template block_leaves<Stride>(channel + k * step, step, high_now)) {
            k += block_frames;
        }
        while (k < frames && high_at(k) == high_now) {
            ++k;
        }
        return k;
    };

    bool high_now = previous == level_high;
    std::size_t k = 0;
    if (previous != level_low && previous != level_high) {
        high_now = high_at(0);
        k = 1;
    }
    const auto last_level = [&] { return high_at(frames - 1) ? level_high : level_low; };
    for (;;) {
        k = next_change(k, high_now);
        if (k == frames) {
            return {false, 0, last_level()};
        }
        high_now = !high_now;
        if (is_edge(edge, high_now)) {
            return {true, k, last_level()};
        }
        ++k;
    }
}

template <class Probe>
TriggerSearchResult search_any_stride(std::span<const std::uint8_t> data, std::size_t stride, std::size_t offset,
                                      Probe probe, TriggerEdgeDir edge, std::uint8_t previous) {
    const std::size_t frames = data.size() / stride;
    const std::uint8_t* channel = data.data() + offset;
    switch (stride) {
    case 1:
        return search<1>(channel, stride, frames, probe, edge, previous);
    case 2:
        return search<2>(channel, stride, frames, probe, edge, previous);
    default:
        return search<0>(channel, stride, frames, probe, edge, previous);
    }
}

}  // namespace

TriggerSearchResult find_trigger_analog(std::span<const std::uint8_t> data, std::size_t stride, std::size_t channel,
                                        std::uint8_t threshold, TriggerEdgeDir edge, std::uint8_t previous) {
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
