#pragma once

#include "twinlan.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane_common {

// Reads the client's readiness bytes from the data connection. Any other
// bytes are skipped with one warning per burst, and a client that sends more
// than max_unexpected_bytes of them in all is refused.
class ReadinessReader {
public:
    static constexpr std::size_t max_unexpected_bytes = 4096;

    enum class Next {
        // A readiness byte arrived.
        Request,
        // The client closed the connection, or reading failed.
        Closed,
        // The client sent more than max_unexpected_bytes other bytes.
        TooManyUnexpected,
    };

    explicit ReadinessReader(TcpStream& stream) : stream_(stream) {}

    // Blocks until the next readiness byte, or until the connection is of no
    // more use.
    Next next();

private:
    // Refills the buffer; false at end of stream, on an error, or (without
    // `wait`) when nothing is there yet.
    bool refill(bool wait);
    void report_burst();

    TcpStream& stream_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t unexpected_total_ = 0;
    std::size_t burst_ = 0;
    std::uint8_t burst_first_ = 0;
};

}  // namespace morvane_common
