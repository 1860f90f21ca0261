/*
 * Feeds hand-built sigrok datafeed packets straight into datafeed_callback and checks the shared
 * CaptureBuffer it fills. The fixture owns one SharedCaptureBuffer per test, so packets sent
 * within a test build on each other in order.
 */
#include "capture_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using morvane::CaptureBuffer;
using morvane::datafeed_callback;
using morvane::SharedCaptureBuffer;

class Datafeed : public testing::Test {
protected:
    // The shared buffer goes in as the callback's user data; the device argument is null
    // throughout.
    void send(int type, const void* payload = nullptr) {
        const sr_datafeed_packet packet{static_cast<std::uint16_t>(type), payload};
        datafeed_callback(nullptr, &packet, &shared_);
    }

    // The logic struct only points at the bytes, so kept_ holds them for the rest of the test.
    void send_logic(std::vector<std::uint8_t> bytes, std::uint16_t unit_size) {
        kept_.push_back(std::move(bytes));
        const sr_datafeed_logic logic{kept_.back().size(), unit_size, kept_.back().data()};
        send(SR_DF_LOGIC, &logic);
    }

    const CaptureBuffer& buffer() const { return shared_.buffer; }

    SharedCaptureBuffer shared_;

private:
    std::vector<std::vector<std::uint8_t>> kept_;
};

TEST_F(Datafeed, LogicPacketsAppendAndSetTheFrameSize) {
    send(SR_DF_HEADER);
    send_logic({1, 2, 3, 4}, 2);
    send(SR_DF_META);
    send_logic({5, 6}, 2);
    send(SR_DF_END);
    EXPECT_EQ(buffer().data, (morvane_common::SampleBytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(buffer().unit_size, 2);
    EXPECT_FALSE(buffer().triggered);
    EXPECT_EQ(buffer().trigger_sample, 0u);
}

TEST_F(Datafeed, TriggerRecordsTheFramesCollectedSoFar) {
    send(SR_DF_TRIGGER);
    EXPECT_TRUE(buffer().triggered);
    EXPECT_EQ(buffer().trigger_sample, 0u);

    send_logic({0, 0, 0, 0, 0, 0}, 2);
    send(SR_DF_TRIGGER);
    // Six bytes at unit size 2 make 3 frames.
    EXPECT_EQ(buffer().trigger_sample, 3u);

    send_logic({0, 0, 0, 0}, 1);
    send(SR_DF_TRIGGER);
    // The unit size is now 1 and all 10 bytes held are divided by it, giving 10 rather than 3 + 4.
    EXPECT_EQ(buffer().trigger_sample, 10u);
}

// The driver reads into the storage's spare capacity, so a packet beyond it
// ends the capture rather than moving the storage from under the driver.
TEST_F(Datafeed, APacketBeyondStorageTheDriverReadsIntoEndsTheCapture) {
    int end_requests = 0;
    shared_.request_end = [&end_requests] { ++end_requests; };
    // Capacity 4 fits the first 2-byte packet, but the second would bring the total to 6.
    shared_.buffer.data.reserve(4);
    shared_.buffer.landing = true;
    const std::uint8_t* const storage = shared_.buffer.data.data();
    send_logic({1, 2}, 2);
    EXPECT_FALSE(buffer().out_of_memory);
    send_logic({3, 4, 5, 6}, 2);
    EXPECT_TRUE(buffer().out_of_memory);
    EXPECT_EQ(end_requests, 1);
    // The pointer taken before any packet is unchanged, so the storage never moved.
    EXPECT_EQ(buffer().data.data(), storage);
}

TEST_F(Datafeed, PacketsWithoutPayloadOrOfOtherTypesChangeNothing) {
    send(SR_DF_LOGIC, nullptr);
    send(SR_DF_ANALOG);
    send(SR_DF_FRAME_BEGIN);
    datafeed_callback(nullptr, nullptr, nullptr);
    EXPECT_TRUE(buffer().data.empty());
    EXPECT_EQ(buffer().unit_size, 0);
    EXPECT_FALSE(buffer().triggered);
}

}  // namespace
