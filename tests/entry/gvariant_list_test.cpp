/*
 * Tests how `parse_gvariant_uint64_list` flattens the GVariant shapes libsigrok returns into a
 * vector of unsigned 64-bit values. A lone uint64 gives one value, a fixed array gives its
 * elements, a (min,max,step) triple expands into its steps, and an a{sv} dictionary gives each
 * entry's values in order, flattened again. Other containers give their uint64 children, and a
 * non-container gives nothing. `parse_gvariant_uint64_range` accepts only a two-element (tt) pair.
 */
#include "gvariant_list.h"

#include "glib_handles.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using morvane::parse_gvariant_uint64_list;
using morvane::VariantRef;
using Values = std::vector<std::uint64_t>;

// The largest value, used to check that stepping up a range stops at the top instead of wrapping.
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// `g_variant_ref_sink` turns the floating reference into a full one, so the `VariantRef` holds and
// later drops the only reference.
VariantRef array(const Values& values) {
    return VariantRef(g_variant_ref_sink(g_variant_new_fixed_array(
        G_VARIANT_TYPE_UINT64, values.data(), values.size(), sizeof(std::uint64_t))));
}

// A libsigrok-style range triple: low, high, step.
VariantRef range(std::uint64_t min, std::uint64_t max_value, std::uint64_t step) {
    return VariantRef(g_variant_ref_sink(g_variant_new("(ttt)", min, max_value, step)));
}

// Children added to the builder are floating and taken over by the builder; only the finished
// dictionary is sunk and held.
VariantRef dictionary(const std::vector<std::pair<std::string, Values>>& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, values] : entries)
        g_variant_builder_add(&builder, "{sv}", key.c_str(),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, values.data(),
                                                        values.size(), sizeof(std::uint64_t)));
    return VariantRef(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// `count` consecutive values from `first`, e.g. iota(0, 1001) is 0 through 1000.
Values iota(std::uint64_t first, std::size_t count) {
    Values values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

// Ranges step from min while at or below max: range(1,10,4) gives 1,5,9 because 13 exceeds 10. A
// max below min or a zero step gives min alone. range(0,2000,1) stops at 1001 values, the same
// count range(0,1000,1) reaches naturally. From max-3 by 2 the next step would overflow, so it
// ends at max. In "(tst)" the string child is skipped.
TEST(GVariantList, FlattensEveryShapeLibsigrokReturns) {
    struct Case {
        const char* name;
        VariantRef variant;
        Values expected;
    };
    Case cases[] = {
        {"single", VariantRef(g_variant_ref_sink(g_variant_new_uint64(42))), {42}},
        {"array", array({3, 1, 2}), {3, 1, 2}},
        {"empty array", array({}), {}},
        {"range", range(100, 300, 100), {100, 200, 300}},
        {"range ending between steps", range(1, 10, 4), {1, 5, 9}},
        {"range below its min", range(5, 4, 1), {5}},
        {"range without step", range(1, 9, 0), {1}},
        {"range of 1001 values", range(0, 2000, 1), iota(0, 1001)},
        {"range of exactly 1001 values", range(0, 1000, 1), iota(0, 1001)},
        {"range saturating at the top", range(max - 3, max, 2), {max - 3, max - 1, max}},
        {"one dictionary entry", dictionary({{"samplerates", {1000, 2000}}}), {1000, 2000}},
        {"key not looked at", dictionary({{"anything", {7, 8, 9}}}), {7, 8, 9}},
        {"entries in order", dictionary({{"a", {1}}, {"b", {2, 3}}}), {1, 2, 3}},
        {"other container",
         VariantRef(g_variant_ref_sink(g_variant_new("(tst)", std::uint64_t{4}, "x",
                                                      std::uint64_t{6}))),
         {4, 6}},
        {"not a container", VariantRef(g_variant_ref_sink(g_variant_new_string("x"))), {}},
    };
    for (auto& c : cases)
        EXPECT_EQ(parse_gvariant_uint64_list(c.variant.get()), c.expected) << c.name;
}

// Only a two-element (tt) tuple becomes {low, high}; a triple or an array of two yields nullopt.
TEST(GVariantList, OnlyALowHighPairIsARange) {
    const VariantRef pair(g_variant_ref_sink(g_variant_new("(tt)", std::uint64_t{1}, max)));
    EXPECT_EQ(morvane::parse_gvariant_uint64_range(pair.get()), (morvane::Uint64Range{1, max}));
    EXPECT_EQ(morvane::parse_gvariant_uint64_range(range(1, 9, 1).get()), std::nullopt);
    EXPECT_EQ(morvane::parse_gvariant_uint64_range(array({1, 9}).get()), std::nullopt);
}

// A range nested in a dictionary is expanded in place, and entries are joined in insertion order:
// 10,20,30 then 5.
TEST(GVariantList, DictionaryEntriesAreFlattenedRecursively) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "range",
                          g_variant_new("(ttt)", std::uint64_t{10}, std::uint64_t{30},
                                        std::uint64_t{10}));
    g_variant_builder_add(&builder, "{sv}", "one", g_variant_new_uint64(5));
    const VariantRef variant(g_variant_ref_sink(g_variant_builder_end(&builder)));
    EXPECT_EQ(parse_gvariant_uint64_list(variant.get()), (Values{10, 20, 30, 5}));
}

}  // namespace
