#pragma once

// The time-stamped log lines of one stage-bench run: those of the device,
// the data thread, the driver and the bench's own client, each with the
// emulated analyzers' control transfer count when it was written.

#include "busy_spans.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stage_bench {

struct LogLine {
    Clock::time_point at;
    std::uint64_t control_transfers = 0;
    std::string text;
};

using Log = std::vector<LogLine>;

inline bool holds(const std::string& text, const char* mark) {
    return text.find(mark) != std::string::npos;
}

}  // namespace stage_bench
