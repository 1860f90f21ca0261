#pragma once

// Faults an emulated analyzer can be told to show, as given to --fault.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vexlo_emu {

struct ControlFailure {
    std::uint16_t address = 0;         // wValue of the vendor request
    std::optional<unsigned> nth;       // only the nth request at that address (from 1); every one if unset
    bool operator==(const ControlFailure&) const = default;
};

struct AuxReadBackFault {
    std::uint32_t block = 0;
    std::optional<unsigned> nth;       // only after the nth write of that block (from 1); after every one if unset
    bool operator==(const AuxReadBackFault&) const = default;
};

struct SubmitFailure {
    std::uint8_t endpoint = 0;         // 0 (control) or the bulk endpoint
    unsigned first = 1;                // the first submission refused on it (from 1)
    unsigned count = 1;                // submissions refused in a row from there
    bool operator==(const SubmitFailure&) const = default;
};

struct ControlDelay {
    std::uint16_t address = 0;         // wValue of the vendor request
    std::chrono::milliseconds delay{};
    std::optional<unsigned> nth;       // only the nth request at that address (from 1); every one if unset
    bool operator==(const ControlDelay&) const = default;
};

struct Faults {
    std::optional<std::uint64_t> stall_after_bytes;    // stall:N
    std::optional<std::uint64_t> unplug_after_bytes;   // unplug:N[:M]
    std::optional<std::uint64_t> replug_after_ms;      // unplug:N:M, back M ms after the unplug
    bool aux_never_ready_all = false;                  // aux-never-ready
    std::vector<std::uint32_t> aux_never_ready;        // aux-never-ready:BLOCK
    std::vector<AuxReadBackFault> aux_wrong;           // aux-wrong:BLOCK[:NTH]
    std::vector<ControlFailure> control_failures;      // control-fail:ADDR[:NTH]
    std::vector<ControlDelay> control_delays;          // control-delay:ADDR:MS[:NTH]
    std::vector<SubmitFailure> submit_failures;        // submit-fail:EP:N[:COUNT]
    bool clock_index_stuck = false;                    // clock-index-stuck
    bool base_clock_zero = false;                      // base-clock-zero

    // Adds one fault given in the --fault syntax.
    morvane_common::Status add(std::string_view spec);

    bool aux_never_ready_for(std::uint32_t block) const;
    // Whether the block reads back wrong after its `write`th write (from 1).
    bool aux_wrong_for(std::uint32_t block, unsigned write) const;
    // Whether the `nth` vendor request at an address (from 1) stalls, and how
    // much later than its latency it completes.
    bool control_fails(std::uint16_t address, unsigned nth) const;
    std::chrono::milliseconds control_delay(std::uint16_t address, unsigned nth) const;
    // Whether the `nth` URB submission on an endpoint (from 1) is refused.
    bool submit_refused(std::uint8_t endpoint, unsigned nth) const;
    bool operator==(const Faults&) const = default;
};

// Help text that lists the --fault forms.
extern const char* const kFaultHelp;

}  // namespace vexlo_emu
