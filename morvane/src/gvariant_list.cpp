/*
 * Turns the GVariant shapes libsigrok uses for configuration lists into vectors of uint64. flatten
 * dispatches on the type string and recurses into dictionary values. expand_range walks a
 * min/max/step tuple with a cap on the count and a guard against overflow.
 * parse_gvariant_uint64_range accepts only a (tt) pair. Every child reference taken is held in a
 * VariantRef, so it is released on scope exit.
 */
#include "gvariant_list.h"

#include "glib_handles.h"
#include "log.h"
#include "text.h"

#include <limits>
#include <string_view>

namespace morvane {

namespace {

// Cap on the values from one range. The count is checked after each push, so exactly this many are
// kept.
constexpr std::size_t max_range_values = 1001;

std::uint64_t child_uint64(GVariant* variant, gsize index) {
    // g_variant_get_child_value returns a new reference, which VariantRef drops at the end of the
    // function.
    const VariantRef child(g_variant_get_child_value(variant, index));
    return g_variant_get_uint64(child.get());
}

void expand_range(GVariant* variant, std::vector<std::uint64_t>& values) {
    auto& log = morvane_common::log::get("morvane::sigrok_device");
    const std::uint64_t min = child_uint64(variant, 0);
    const std::uint64_t max = child_uint64(variant, 1);
    const std::uint64_t step = child_uint64(variant, 2);
    // A zero step would never advance, and max below min gives no values, so only min is kept:
    // (5,3,1) yields [5].
    if (step == 0 || max < min) {
        log.warn("Invalid (min,max,step) tuple: ({},{},{})", min, max, step);
        values.push_back(min);
        return;
    }
    std::size_t count = 0;
    for (std::uint64_t v = min; v <= max;) {
        values.push_back(v);
        if (++count == max_range_values) {
            log.warn("Too many values in (min,max,step) expansion, truncating");
            return;
        }
        // Stepping past the top saturates once at UINT64_MAX. With min=UINT64_MAX-3 and step 5,
        // the values are UINT64_MAX-3 and then UINT64_MAX, and the walk stops. Plain addition
        // would wrap and, since every value is ≤ max, never end.
        if (v > std::numeric_limits<std::uint64_t>::max() - step) {
            // Saturated: the last value has been appended once already.
            if (v == std::numeric_limits<std::uint64_t>::max())
                return;
            v = std::numeric_limits<std::uint64_t>::max();
        } else {
            v += step;
        }
    }
}

void flatten(GVariant* variant, std::vector<std::uint64_t>& values) {
    const char* raw_type = g_variant_get_type_string(variant);
    // A type string that is not valid UTF-8 is read as empty, so it falls to the catch-all branch
    // and is logged as ''.
    const std::string_view type =
        morvane_common::is_valid_utf8(raw_type) ? std::string_view(raw_type) : std::string_view();

    if (type == "t") {
        values.push_back(g_variant_get_uint64(variant));
    } else if (type == "at") {
        const gsize n = g_variant_n_children(variant);
        for (gsize i = 0; i < n; ++i)
            values.push_back(child_uint64(variant, i));
    } else if (type == "(ttt)") {
        expand_range(variant, values);
    } else if (type == "a{sv}") {
        const gsize n = g_variant_n_children(variant);
        for (gsize i = 0; i < n; ++i) {
            const VariantRef entry(g_variant_get_child_value(variant, i));
            // Each dictionary entry is a {key, value} pair. Child 1 is the boxed value, unboxed
            // before recursing; the key is ignored.
            const VariantRef boxed(g_variant_get_child_value(entry.get(), 1));
            const VariantRef inner(g_variant_get_variant(boxed.get()));
            flatten(inner.get(), values);
        }
    } else {
        morvane_common::log::get("morvane::sigrok_device")
            .warn("Unexpected GVariant type for config list: '{}', trying as container", type);
        // A value of an unknown type that is not a container gives no values.
        if (!g_variant_is_container(variant))
            return;
        const gsize n = g_variant_n_children(variant);
        for (gsize i = 0; i < n; ++i) {
            const VariantRef child(g_variant_get_child_value(variant, i));
            // Only direct uint64 children count. Nested containers are not entered here, unlike in
            // the a{sv} branch.
            if (std::string_view(g_variant_get_type_string(child.get())) == "t")
                values.push_back(g_variant_get_uint64(child.get()));
        }
    }
}

}  // namespace

std::vector<std::uint64_t> parse_gvariant_uint64_list(GVariant* variant) {
    std::vector<std::uint64_t> values;
    flatten(variant, values);
    return values;
}

// Any shape other than exactly two uint64s, such as (ttt), gives none.
std::optional<Uint64Range> parse_gvariant_uint64_range(GVariant* variant) {
    if (!g_variant_is_of_type(variant, G_VARIANT_TYPE("(tt)")))
        return std::nullopt;
    return Uint64Range{child_uint64(variant, 0), child_uint64(variant, 1)};
}

}  // namespace morvane

