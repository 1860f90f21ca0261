/*
 * Reads the keepalive timings for client connections from the environment. parse_keepalive splits
 * the text into exactly three bounded counts. connection_timings_from_env copies them over the
 * default ConnectionTimings. If the variable is unset, the defaults come back unchanged; if any
 * value is unreadable, a warning is logged and the defaults come back unchanged.
 */
#include "connection_env.h"

#include "log.h"
#include "numbers.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace morvane {

namespace {

constexpr const char* keepalive_variable = "MORVANE_KEEPALIVE";

// Three comma-separated counts from 1 to 3600.
std::optional<std::array<int, 3>> parse_keepalive(std::string_view text)
{
    std::array<int, 3> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto comma = text.find(',');
        // A comma must follow each of the first two values and none may follow the third. "60,10"
        // fails at i=1, where no comma is left. "60,10,5,1" fails at i=2, where a comma remains.
        if ((i + 1 < values.size()) == (comma == std::string_view::npos))
            return std::nullopt;
        const auto value = morvane_common::parse_unsigned<unsigned>(text.substr(0, comma));
        if (!value || *value < 1 || *value > 3600)
            return std::nullopt;
        values[i] = static_cast<int>(*value);
        // Drops the value and its comma; after the third value the view is emptied.
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return values;
}

}  // namespace

morvane_common::ConnectionTimings connection_timings_from_env()
{
    morvane_common::ConnectionTimings timings;
    const char* text = std::getenv(keepalive_variable);
    if (text == nullptr)
        return timings;
    const auto values = parse_keepalive(text);
    if (!values) {
        morvane_common::log::get("morvane").warn(
            "Ignoring {}='{}': expected IDLE,INTERVAL,PROBES (whole numbers from 1 to 3600)",
            keepalive_variable, text);
        return timings;
    }
    timings.keepalive_idle = std::chrono::seconds((*values)[0]);
    timings.keepalive_interval = std::chrono::seconds((*values)[1]);
    // The values land by position: IDLE, then INTERVAL, then PROBES.
    timings.keepalive_probes = (*values)[2];
    morvane_common::log::get("morvane").info("Keepalive from {}: first probe after {} s, {} probes {} s apart",
                                             keepalive_variable, (*values)[0], (*values)[2],
                                             (*values)[1]);
    return timings;
}

}  // namespace morvane
