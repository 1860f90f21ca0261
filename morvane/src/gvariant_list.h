#pragma once

#include <glib.h>

#include <cstdint>
#include <vector>

namespace morvane {

// Flattens a configuration list from libsigrok into plain numbers: a single
// "t", an "at" array, a "(ttt)" min/max/step range (at most 1001 values), an
// "a{sv}" dictionary of such values, or any other container's "t" children.
// The variant stays the caller's.
std::vector<std::uint64_t> parse_gvariant_uint64_list(GVariant* variant);

}  // namespace morvane
