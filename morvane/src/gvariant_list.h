#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace morvane {

// Flattens a configuration list from libsigrok into plain numbers: a single
// "t", an "at" array, a "(ttt)" min/max/step range (at most 1001 values), an
// "a{sv}" dictionary of such values, or any other container's "t" children.
// The variant stays the caller's.
std::vector<std::uint64_t> parse_gvariant_uint64_list(GVariant* variant);

struct Uint64Range {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    bool operator==(const Uint64Range&) const = default;
};

// The bounds of a "(tt)" low/high pair, the shape in which libsigrok
// drivers give the sample limits they take; none for any other shape.
std::optional<Uint64Range> parse_gvariant_uint64_range(GVariant* variant);

}  // namespace morvane
