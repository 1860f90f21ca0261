/*
 * Checks append_samples, which adds a span of bytes to a SampleBytes store and reports whether it
 * kept them. Each AppendCase fills the store with held bytes 100, 101, and so on. It places the
 * incoming bytes 1, 2, and so on either in the store's spare capacity, as a driver read leaves
 * them, or in a separate vector. It then expects the held bytes followed by the incoming ones, or
 * the held bytes alone when the append is refused.
 */
#include "sample_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using morvane_common::append_samples;
using morvane_common::SampleBytes;
using Bytes = std::vector<std::uint8_t>;

struct AppendCase {
    const char* name;
    std::size_t held;      // bytes in the storage before
    std::size_t capacity;  // reserved
    // Where the new bytes are: in the storage's spare capacity at this offset
    // from its start (as the driver reads them), or (-1) in memory of their own.
    long in_storage_at;
    std::size_t count;
    bool may_grow;
    bool kept;
};

// Lets GoogleTest print a failing case by its name instead of its raw bytes.
void PrintTo(const AppendCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendSamples : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendSamples, KeepsTheBytesInOrderWithoutMovingStorageTheDriverReadsInto) {
    const AppendCase& c = GetParam();
    SampleBytes storage;
    storage.reserve(c.capacity);
    for (std::size_t i = 0; i < c.held; ++i)
        storage.push_back(static_cast<std::uint8_t>(100 + i));
    const std::uint8_t* const before = storage.data();
    Bytes incoming(c.count);
    for (std::size_t i = 0; i < c.count; ++i)
        incoming[i] = static_cast<std::uint8_t>(i + 1);
    const std::uint8_t* from = incoming.data();
    if (c.in_storage_at >= 0) {
        // Writes past size() into reserved capacity, so from points inside the very allocation
        // that append_samples extends.
        std::memcpy(storage.data() + c.in_storage_at, incoming.data(), c.count);
        from = storage.data() + c.in_storage_at;
    }

    EXPECT_EQ(append_samples(storage, {from, c.count}, c.may_grow), c.kept);
    Bytes expected;
    for (std::size_t i = 0; i < c.held; ++i)
        expected.push_back(static_cast<std::uint8_t>(100 + i));
    if (c.kept)
        expected.insert(expected.end(), incoming.begin(), incoming.end());
    EXPECT_EQ(Bytes(storage.begin(), storage.end()), expected);
    // Without may_grow the store may not reallocate: the data pointer must be the one taken before
    // the call, whether the bytes were kept or refused.
    if (!c.may_grow) {
        EXPECT_EQ(storage.data(), before);
    }
}

// AfterAGapMovedDown: bytes at offset 10 must end up at 4, closing a six-byte gap.
// OwnMemoryGrowsWhenAllowed: 4 held + 16 exceed the capacity of 8, so keeping them needs a
// reallocation, which the next case forbids. LargeAfterAGap ends exactly at capacity: 1000 +
// (2<<20) − 995 = 2'097'157.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendSamples,
    testing::Values(AppendCase{"AlreadyInPlace", 4, 64, 4, 16, false, true},
                    AppendCase{"AfterAGapMovedDown", 4, 64, 10, 16, false, true},
                    AppendCase{"ReadIntoTheWholeCapacity", 0, 64, 0, 64, false, true},
                    AppendCase{"OwnMemoryCopied", 4, 64, -1, 16, false, true},
                    AppendCase{"OwnMemoryGrowsWhenAllowed", 4, 8, -1, 16, true, true},
                    AppendCase{"OwnMemoryRefusedRatherThanMoving", 4, 8, -1, 16, false, false},
                    // A huge page and more: mapped for itself.
                    AppendCase{"LargeInPlace", 0, (2 << 20) + 5, 0, (2 << 20) + 5, false, true},
                    AppendCase{"LargeAfterAGap", 3, (2 << 20) + 5, 1000, (2 << 20) - 995, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
