/*
 * Emulates the Pro's register interface: word-sized vendor reads and writes to a control register,
 * an aux header register that selects a block, and an aux data window onto the selected block.
 * Window writes change the stored Config. A run command on the control register derives the
 * channel count and sample rate from that Config and starts the endpoint's stream; stop and reset
 * act on the endpoint. Writing the header selects a block and restarts its ready count and its
 * write tracking. The faults given at construction alter readiness, read-back, the clock index and
 * the base clocks.
 */
#include "pro_model.h"

#include <bit>

#include "vexlo_emu/wire.h"

namespace vexlo_emu {

using namespace wire;

namespace {

// The stream packs 4, 8 or 16 channels: the fewest that hold every enabled one.
unsigned channels_for_mask(std::uint32_t mask) {
    const unsigned used = std::bit_width(mask & 0xFFFF);
    // A mask of 0x0001 or 0 gives 4 channels, 0x00F0 gives 8 and 0x8000 gives 16; bits above 15
    // are ignored.
    return used <= 4 ? 4 : used <= 8 ? 8 : 16;
}

}  // namespace

ProModel::ProModel(BulkEndpoint& endpoint, SignalSpec signal, const Faults& faults)
    : endpoint_(endpoint), signal_(signal), faults_(faults) {}

std::optional<std::vector<std::uint8_t>> ProModel::vendor_request(const SetupPacket& setup,
                                                                  std::span<const std::uint8_t> out,
                                                                  Clock::time_point now) {
    // Every request must move exactly one word at index 0, at a word-aligned register; anything
    // else returns nullopt.
    if (setup.length != kWordBytes || setup.index != 0 || setup.value % kWordBytes != 0) {
        return std::nullopt;
    }
    const bool in_window = setup.value >= kRegAuxData && setup.value < kRegAuxData + kAuxWindowBytes;
    if (setup.request_type == kVendorReadType && setup.request == kProReadRequest) {
        std::uint32_t word = 0;
        if (setup.value == kRegAuxHdr) {
            word = read_header();
        } else if (in_window) {
            word = read_window(setup.value - kRegAuxData);
        } else {
            return std::nullopt;
        }
        std::vector<std::uint8_t> data(kWordBytes);
        store_le32(data.data(), word);
        return data;
    }
    if (setup.request_type == kVendorWriteType && setup.request == kProWriteRequest && out.size() == kWordBytes) {
        const std::uint32_t word = load_le32(out.data());
        if (setup.value == kRegCtrl) {
            write_ctrl(word, now);
        } else if (setup.value == kRegAuxHdr) {
            // Selecting a block restarts its ready count and clears the wrong read-back, so each
            // selection is a new write.
            selected_block_ = word;
            header_reads_ = 0;
            block_written_ = false;
            reads_back_wrong_ = false;
        } else if (in_window) {
            write_window(setup.value - kRegAuxData, word);
        } else {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>{};
    }
    return std::nullopt;
}

// Lengths in bytes of the known blocks; an unknown block has length 0, so its window reads 0 and
// ignores writes. The sample-rate block holds two words: the clock index and base clock at offset
// 0, the divider at offset 4.
std::size_t ProModel::block_length(std::uint32_t block) const {
    switch (block) {
    case kAuxChannel:
    case kAuxVref:
    case kAuxTestMode:
        return 4;
    case kAuxSampleRate:
        return 8;
    default:
        return 0;
    }
}

std::uint16_t ProModel::base_clock_mhz(std::uint16_t index) const {
    if (faults_.base_clock_zero) {
        return 0;
    }
    return index < base_clocks_mhz_.size() ? base_clocks_mhz_[index] : 0;
}

std::uint32_t ProModel::read_header() {
    ++header_reads_;
    // The header shows ready only from the ready_after_reads_-th read since the selection, and
    // never for a block under aux-never-ready.
    const bool ready = header_reads_ >= ready_after_reads_ && !faults_.aux_never_ready_for(selected_block_);
    const auto length = static_cast<std::uint32_t>(block_length(selected_block_));
    // The block number is kept in the bits below kAuxLengthShift, with the block length above them
    // and the ready flag added.
    return (selected_block_ & ((1u << kAuxLengthShift) - 1)) | (length << kAuxLengthShift) |
           (ready ? kAuxReadyBit : 0);
}

std::uint32_t ProModel::read_window(std::size_t offset) const {
    if (offset >= block_length(selected_block_)) {
        return 0;
    }
    std::uint32_t word = 0;
    switch (selected_block_) {
    case kAuxChannel:
        word = config_.channel_mask;
        break;
    case kAuxSampleRate:
        // Clock index in the low 16 bits and the base clock in MHz in the high 16 bits.
        word = offset == 0 ? config_.clock_index | (static_cast<std::uint32_t>(base_clock_mhz(config_.clock_index)) << 16)
                           : config_.divider;
        break;
    case kAuxVref:
        word = config_.vref;
        break;
    case kAuxTestMode:
        word = config_.test_mode;
        break;
    default:
        break;
    }
    // Under aux-wrong only the block's first word reads back inverted.
    if (offset == 0 && reads_back_wrong_) {
        word = ~word;
    }
    return word;
}

void ProModel::write_window(std::size_t offset, std::uint32_t word) {
    if (offset >= block_length(selected_block_)) {
        return;
    }
    if (!block_written_) {
        // One write of the block is everything written between its selection and the next.
        reads_back_wrong_ = faults_.aux_wrong_for(selected_block_, ++writes_of_block_[selected_block_]);
    }
    block_written_ = true;
    switch (selected_block_) {
    case kAuxChannel:
        config_.channel_mask = word & 0xFFFF;
        break;
    case kAuxSampleRate:
        // The base clock is read-only: writing the index selects one.
        if (offset == 0 && !faults_.clock_index_stuck) {
            config_.clock_index = static_cast<std::uint16_t>(word);
        } else {
            config_.divider = word;
        }
        break;
    case kAuxVref:
        config_.vref = word;
        break;
    case kAuxTestMode:
        config_.test_mode = word;
        break;
    default:
        break;
    }
}

void ProModel::write_ctrl(std::uint32_t word, Clock::time_point now) {
    switch (word) {
    case kCtrlRun:
        run(now);
        break;
    case kCtrlStop:
        endpoint_.stop(now);
        break;
    case kCtrlReset:
        endpoint_.reset(now);
        config_ = Config{};
        selected_block_ = 0;
        header_reads_ = 0;
        block_written_ = false;
        reads_back_wrong_ = false;
        break;
    default:
        break;
    }
}

void ProModel::run(Clock::time_point now) {
    const unsigned channels = channels_for_mask(config_.channel_mask);
    // A clock index the device does not have falls back to the first base clock.
    const std::uint16_t index = config_.clock_index < base_clocks_mhz_.size() ? config_.clock_index : 0;
    // The base clock divided by divider + 1: with a 100 MHz clock and divider 3, the rate is 25
    // MHz.
    const double sample_rate = base_clock_mhz(index) * 1e6 / (static_cast<double>(config_.divider) + 1.0);
    // The negated test also stops on NaN, as well as on a zero base clock, for example under
    // base-clock-zero.
    if (!(sample_rate > 0)) {
        // Without a clock nothing is sampled; what the FIFO holds stays.
        endpoint_.stop(now);
        return;
    }
    const TestPattern pattern = config_.test_mode == kTestModeUsb         ? TestPattern::UsbTest
                                : config_.test_mode == kTestModeEmulation ? TestPattern::Emulation
                                                                          : TestPattern::None;
    // The header's last byte carries the raw test mode, while pattern only recognises the two
    // known modes.
    const SampleStream::Header header{'V', 'P', static_cast<std::uint8_t>(channels),
                                      static_cast<std::uint8_t>(config_.test_mode)};
    endpoint_.start(streams_.get(signal_, pattern, channels, config_.channel_mask, header),
                    sample_rate * channels / 8.0, now);
}

}  // namespace vexlo_emu
