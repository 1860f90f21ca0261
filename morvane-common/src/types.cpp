/*
 * Converts the instrument's identity and trigger settings to and from text: the *IDN? reply, the
 * trigger edge as SCPI words and as display names, and channel names split into their leading
 * letter and index.
 */
#include "types.h"

#include "numbers.h"

namespace morvane_common {

std::string DeviceInfo::to_idn_string() const {
    std::string idn;
    // Three bytes for the commas: "V","M","S","1" give "V,M,S,1", 4 + 3 = 7 bytes, so the appends
    // never reallocate.
    idn.reserve(vendor.size() + model.size() + serial.size() + version.size() + 3);
    idn.append(vendor).append(",").append(model).append(",").append(serial).append(",").append(version);
    return idn;
}

std::optional<TriggerEdgeDir> from_scpi(std::string_view text) {
    if (text == "RISING") {
        return TriggerEdgeDir::Rising;
    }
    if (text == "FALLING") {
        return TriggerEdgeDir::Falling;
    }
    if (text == "ANY") {
        return TriggerEdgeDir::Any;
    }
    return std::nullopt;
}

std::string_view to_string(TriggerEdgeDir dir) {
    switch (dir) {
    case TriggerEdgeDir::Rising:
        return "Rising";
    case TriggerEdgeDir::Falling:
        return "Falling";
    case TriggerEdgeDir::Any:
        return "Any";
    }
    // Reached only for a value outside the three enumerators, such as one cast from 3.
    return "Unknown";
}

std::optional<std::pair<char32_t, std::uint64_t>> parse_channel_hwname(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // A first byte outside ASCII starts a non-ASCII character, never a letter.
    const char first = text.front();
    const bool ascii_letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (!ascii_letter) {
        return std::nullopt;
    }
    // Everything after the letter must parse as an unsigned index: "D3" gives ('D', 3), "Dx" gives
    // none.
    const auto index = parse_unsigned<std::uint64_t>(text.substr(1));
    if (!index) {
        return std::nullopt;
    }
    return std::pair{static_cast<char32_t>(first), *index};
}

}  // namespace morvane_common
