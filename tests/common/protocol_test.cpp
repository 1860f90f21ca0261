/*
 * Checks the wire format and the sending helpers: a waveform header encoded as 38 little-endian
 * bytes appended to a buffer, the conversion of a sample rate in hertz to a period in
 * femtoseconds, and the slicing of a sample block into writes that point into the caller's buffer.
 * The last two tests send an empty header over a loopback TCP pair and decode it on the client
 * side with read_header. They rely on make_tcp_pair giving a connected server and client
 * descriptor.
 */
#include "loopback.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using Bytes = std::vector<std::uint8_t>;

// Fails the calling test without stopping it if write_to reports an error; whatever bytes were
// written are still returned for comparison.
Bytes encode(const WaveformHeader& header) {
    Bytes buffer;
    EXPECT_TRUE(header.write_to(buffer).ok());
    return buffer;
}

TEST(WaveformHeader, EncodesTheEmptyHeader) {
    // Layout is sequence u32 (4 bytes), channel_count u16 (2), then sample_count, timescale_fs,
    // trigger_phase_fs and cycle_rate at 8 bytes each: 4+2+4·8 = 38, so only the first six bytes
    // are non-zero here.
    Bytes expected{0x05, 0x00, 0x00, 0x00, 0x10, 0x00};
    expected.resize(38, 0x00);
    EXPECT_EQ(encode({.sequence = 5, .channel_count = 16}), expected);
}

TEST(WaveformHeader, EncodesEveryFieldLittleEndian) {
    const WaveformHeader header{
        .sequence = 0x01020304,
        .channel_count = 16,
        .sample_count = 1000,
        .timescale_fs = hz_to_fs(1'000'000),
        .trigger_phase_fs = 1'000'000'000'000,
        .cycle_rate = 2.0,
    };
    // Worked values: 1000 = 0x3E8; hz_to_fs(1'000'000) = 10^9 = 0x3B9ACA00; 10^12 = 0xE8D4A51000;
    // 2.0 as an IEEE double is 0x4000000000000000, so only its last byte is 0x40.
    const Bytes expected{
        0x04, 0x03, 0x02, 0x01,                          //
        0x10, 0x00,                                      //
        0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0xCA, 0x9A, 0x3B, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
    };
    EXPECT_EQ(encode(header), expected);
}

TEST(WaveformHeader, EncodesNegativeTimesInTwosComplement) {
    const Bytes bytes = encode({.trigger_phase_fs = -1});
    // trigger_phase_fs starts at 4+2+8+8 = 22 and spans eight bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 22, bytes.begin() + 30), Bytes(8, 0xFF));
}

TEST(WaveformHeader, AppendsToWhatTheBufferHolds) {
    Bytes buffer{0xAA};
    ASSERT_TRUE(WaveformHeader{}.write_to(buffer).ok());
    // One byte already held plus the 38 written.
    EXPECT_EQ(buffer.size(), 39u);
    EXPECT_EQ(buffer.front(), 0xAA);
}

// Each period is 10^15 fs divided by the rate, truncated toward zero: 10^15/3 drops its fraction,
// a rate of zero gives 0 rather than a division error, and a negative rate gives a negative
// period.
TEST(HzToFs, GivesTheTruncatedSamplePeriod) {
    const struct {
        std::int64_t rate;
        std::int64_t period;
    } cases[] = {
        {0, 0},
        {1, 1'000'000'000'000'000},
        {3, 333'333'333'333'333},
        {1'000'000, 1'000'000'000},
        {100'000'000, 10'000'000},
        {800'000'000, 1'250'000},
        {-3, -333'333'333'333'333},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hz_to_fs(c.rate), c.period) << c.rate;
    }
}

TEST(SampleBlock, IsWrittenInSlicesOf262144FramesStraightFromTheBuffer) {
    // 600'000 two-byte frames are 1'200'000 bytes; 262'144 frames make 524'288-byte slices, so two
    // full slices cover 1'048'576 bytes and 151'424 remain.
    const Bytes data(600'000 * 2, 0x5A);
    std::vector<std::span<const std::uint8_t>> slices;
    const auto status = write_sample_block(data, 2, [&](std::span<const std::uint8_t> slice) -> IoResult<void> {
        slices.push_back(slice);
        return {};
    });
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0].size(), 524'288u);
    EXPECT_EQ(slices[1].size(), 524'288u);
    EXPECT_EQ(slices[2].size(), 151'424u);
    // Pointer equality shows each slice is a view into data, not a copy.
    EXPECT_EQ(slices[0].data(), data.data());
    EXPECT_EQ(slices[1].data(), data.data() + 524'288);
    EXPECT_EQ(slices[2].data(), data.data() + 1'048'576);
}

TEST(SampleBlock, StopsAtTheFirstFailedWrite) {
    // With one-byte frames this block needs three slices, so a single write proves the loop
    // returns on the first error.
    const Bytes data(600'000, 0);
    int writes = 0;
    const auto status = write_sample_block(data, 1, [&](std::span<const std::uint8_t>) -> IoResult<void> {
        ++writes;
        return fail(std::error_code(EPIPE, std::system_category()));
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().value(), EPIPE);
    EXPECT_EQ(writes, 1);
}

TEST(SampleBlock, OfNoBytesWritesNothing) {
    int writes = 0;
    const auto status = write_sample_block({}, 2, [&](std::span<const std::uint8_t>) -> IoResult<void> {
        ++writes;
        return {};
    });
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(writes, 0);
}

TEST(SendEmptyHeader, PutsTheThirtyEightBytesOnTheWire) {
    auto pair = make_tcp_pair();
    ASSERT_TRUE(send_empty_header(pair.server, 7, 8).ok());
    const auto header = read_header(pair.client);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->sequence, 7u);
    EXPECT_EQ(header->channel_count, 8u);
    EXPECT_EQ(header->sample_count, 0u);
    EXPECT_EQ(header->timescale_fs, 0);
    EXPECT_EQ(header->trigger_phase_fs, 0);
    EXPECT_EQ(header->cycle_rate, 0.0);
}

TEST(SendEmptyHeader, ReportsAClosedConnection) {
    auto pair = make_tcp_pair();
    // Replacing the descriptor closes the client end.
    pair.client = FileDescriptor();
    // The first write may still be accepted; the peer's reset makes a later one fail.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !send_empty_header(pair.server, 0, 16).ok();
        // Up to 100 attempts 10 ms apart give the reset about a second to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
}

}  // namespace
