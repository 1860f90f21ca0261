/*
 * Reads the data connection a buffer at a time, returning at each readiness byte and grouping the
 * other bytes into bursts. When the buffer runs dry in the middle of a burst, next tries a
 * non-waiting refill so that bytes already queued join the same burst and its single warning; only
 * then does it report the burst and block for more.
 */
#include "readiness_reader.h"

#include "log.h"
#include "protocol.h"

namespace morvane_common {

namespace {

spdlog::logger& logger() {
    static spdlog::logger& instance = log::get("morvane_common::server");
    return instance;
}

}  // namespace

ReadinessReader::Next ReadinessReader::next() {
    for (;;) {
        while (begin_ < end_) {
            // begin_ advances past each byte as it is read, so the next call resumes right after
            // the readiness byte it returned on.
            const std::uint8_t byte = buffer_[begin_++];
            if (byte == readiness_byte) {
                report_burst();
                return Next::Request;
            }
            // The first unexpected byte of a burst is kept for its warning.
            if (burst_++ == 0) {
                burst_first_ = byte;
            }
            // unexpected_total_ is never reset, so the count runs over the whole connection: the
            // 4097th unexpected byte ends it, however the bytes were spread.
            if (++unexpected_total_ > max_unexpected_bytes) {
                report_burst();
                logger().warn("More than {} unexpected bytes on the data connection; ending the session",
                              max_unexpected_bytes);
                return Next::TooManyUnexpected;
            }
        }
        // A burst goes on for as long as more bytes are already waiting.
        if (burst_ > 0 && refill(false)) {
            continue;
        }
        report_burst();
        if (!refill(true)) {
            return Next::Closed;
        }
    }
}

bool ReadinessReader::refill(bool wait) {
    const auto received = stream_.receive(buffer_, wait);
    // Zero bytes received is treated as end of stream.
    if (received && received.value() > 0) {
        begin_ = 0;
        end_ = received.value();
        return true;
    }
    // Failures of a non-waiting refill are not logged, as there nothing having arrived yet is not
    // a disconnect.
    if (wait) {
        const std::string reason = received ? std::string("end of stream") : received.error().message();
        logger().debug("Data socket read error (client disconnected?): {}", reason);
    }
    return false;
}

void ReadinessReader::report_burst() {
    if (burst_ == 1) {
        logger().warn("Unexpected readiness byte: 0x{:02x}", burst_first_);
    } else if (burst_ > 1) {
        logger().warn("Unexpected readiness bytes: {} of them, the first 0x{:02x}", burst_, burst_first_);
    }
    // Resetting burst_ makes the next unexpected byte start a new burst.
    burst_ = 0;
}

}  // namespace morvane_common
