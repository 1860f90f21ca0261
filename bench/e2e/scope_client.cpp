/*
 * Builds the SCPI lines the scope client sends, in order: its queries, then the rate, the depth,
 * every digital channel switched on, the trigger lines and START. The trigger's level, direction
 * and delay are always sent, and its source only on the triggered path.
 */
#include "scope_client.h"

#include <cstdlib>

namespace e2e_bench {

std::vector<std::string> scope_client_queries() {
    return {"LAYOUT?", "*IDN?", "CHANS?", "RATES?", "DEPTHS?"};
}

std::vector<std::string> scope_client_trigger(bool triggered) {
    std::vector<std::string> lines;
    if (triggered)
        lines.emplace_back(trigger_source_line);
    lines.insert(lines.end(), {"TRIG:LEV 0.000000", "TRIG:EDGE:DIR RISING"});
    lines.push_back("TRIG:DELAY " + std::to_string(trigger_delay_fs));
    return lines;
}

std::vector<std::string> scope_client_settings(std::uint64_t rate_hz, std::uint64_t depth,
                                               const std::string& chans_reply, bool triggered) {
    std::vector<std::string> lines{"RATE " + std::to_string(rate_hz), "DEPTH " + std::to_string(depth)};
    const auto comma = chans_reply.find(',');
    // Reads the digital count after the comma of "analog,digital". For example, "2,16" switches on
    // :D0 through :D15. A reply without a comma, or with no number after it, switches on none.
    const long digital = comma == std::string::npos ? 0 : std::strtol(chans_reply.c_str() + comma + 1, nullptr, 10);
    for (long channel = 0; channel < digital; ++channel)
        lines.push_back(":D" + std::to_string(channel) + ":ON");
    const auto trigger = scope_client_trigger(triggered);
    lines.insert(lines.end(), trigger.begin(), trigger.end());
    // START comes after every setting so that the run begins with all of them applied.
    lines.emplace_back("START");
    return lines;
}

const char* path_label(bool triggered) {
    return triggered ? "triggered (TRIG:SOU D0, rising)" : "untriggered (no TRIG:SOU)";
}

}  // namespace e2e_bench
