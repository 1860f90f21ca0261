/*
 * Declares a DeviceModel whose only public entry point for traffic is the vendor_request override,
 * plus two setters for tests. It holds the bulk endpoint and the faults by reference, so both must
 * outlive the model, and keeps its own copy of the signal spec with a SampleStreamCache beside it.
 * The private helpers share one Config and the block-selection, header-read and write-count fields
 * below.
 */
#pragma once

// The VexloPro: a small register space behind vendor requests. REG_CTRL runs,
// stops and resets sampling; the aux mailbox (a header register and a data
// window) exchanges the configuration blocks.

#include <array>
#include <cstdint>
#include <map>

#include "device_model.h"
#include "vexlo_emu/faults.h"
#include "vexlo_emu/signal.h"

namespace vexlo_emu {

class ProModel final : public DeviceModel {
public:
    ProModel(BulkEndpoint& endpoint, SignalSpec signal, const Faults& faults);

    std::optional<std::vector<std::uint8_t>> vendor_request(const SetupPacket& setup,
                                                            std::span<const std::uint8_t> out,
                                                            Clock::time_point now) override;

    // Both setters only store their arguments; until they are called the model uses 1 read and
    // clocks of 800 and 500.
    void set_ready_after_reads(unsigned reads) { ready_after_reads_ = reads; }
    void set_base_clocks(std::uint16_t clock0_mhz, std::uint16_t clock1_mhz) { base_clocks_mhz_ = {clock0_mhz, clock1_mhz}; }

private:
    // Starts at the defaults written here whenever a ProModel is constructed; all 16 low channel
    // bits are set in the default mask.
    struct Config {
        std::uint32_t channel_mask = 0xFFFF;
        std::uint16_t clock_index = 0;
        std::uint32_t divider = 3;
        std::uint32_t vref = 261;
        std::uint32_t test_mode = 0;
    };

    std::uint32_t read_header();
    std::uint32_t read_window(std::size_t offset) const;
    void write_window(std::size_t offset, std::uint32_t word);
    void write_ctrl(std::uint32_t word, Clock::time_point now);
    void run(Clock::time_point now);
    std::size_t block_length(std::uint32_t block) const;
    std::uint16_t base_clock_mhz(std::uint16_t index) const;

    BulkEndpoint& endpoint_;
    SignalSpec signal_;
    // Kept beside signal_ so that a stream is rebuilt only when the settings passed to it change.
    SampleStreamCache streams_;
    const Faults& faults_;
    unsigned ready_after_reads_ = 1;
    std::array<std::uint16_t, 2> base_clocks_mhz_{800, 500};
    Config config_;
    std::uint32_t selected_block_ = 0;
    unsigned header_reads_ = 0;
    bool block_written_ = false;
    bool reads_back_wrong_ = false;
    // Keyed by block number, so a block never written has no entry rather than a zero count.
    std::map<std::uint32_t, unsigned> writes_of_block_;  // since the device appeared
};

}  // namespace vexlo_emu
