#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace soak {

// Where a session's client goes away.
enum class EndPoint {
    BeforeAnyCommand,
    InsideCommandLine,
    AfterCommand,
    InsideHeader,
    InsideBlock,
    AfterStop,
    AfterWaveforms,
    // A client that gives up before its data connection, and a data
    // connection without a client: the server pairs neither.
    CommandConnectionOnly,
    DataConnectionOnly,
};
inline constexpr int end_point_count = 9;
std::string_view name(EndPoint end);

struct SessionOutcome {
    std::uint64_t waveforms = 0;
    std::uint64_t bytes = 0;
    // Empty when the server behaved; otherwise what went wrong.
    std::string fault;
};

// One client: random settings, waveforms checked against the analyzer's
// counter signal (each frame one above the last), gone at `end`. A connect
// the server refuses, as it does while it ends the session before, is tried
// again for a while.
SessionOutcome run_session(std::uint16_t port, std::mt19937_64& random, EndPoint end);

}  // namespace soak
