#pragma once

// What the Orlith scope client sends when it connects: its queries, then its
// settings, a trigger always among them, and START. The benchmarks send the
// same, with the trigger's source left out for the untriggered figures.

#include <cstdint>
#include <string>
#include <vector>

namespace e2e_bench {

// The trigger the client sets: a rising edge on D0, which the emulator's
// default signal (counter: D0 toggles at every sample) shows at once.
inline constexpr const char* trigger_source_line = "TRIG:SOU D0";

// Its TRIG:DELAY, in femtoseconds: 1 ms.
inline constexpr std::int64_t trigger_delay_fs = 1'000'000'000'000;

// Its queries, in its newest revision's order (LAYOUT? first).
std::vector<std::string> scope_client_queries();

// Its trigger settings: the source only when `triggered`, the rest always.
std::vector<std::string> scope_client_trigger(bool triggered);

// Its settings after the queries: the rate, the depth, each digital channel
// of the CHANS? reply ("analog,digital") switched on, the trigger (without
// its source unless `triggered`) and START.
std::vector<std::string> scope_client_settings(std::uint64_t rate_hz, std::uint64_t depth,
                                               const std::string& chans_reply, bool triggered);

// How a figure's row names its path.
const char* path_label(bool triggered);

}  // namespace e2e_bench
