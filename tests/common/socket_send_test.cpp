#include "loopback.h"
#include "socket_send.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace morvane_common;
using namespace morvane_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bytes in which no page repeats another, so that a page sent twice or out
// of order shows.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u;
        x ^= x >> 15;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Page-aligned memory of its own, as a large capture's storage is.
class Mapping {
public:
    explicit Mapping(std::size_t size)
        : size_(size), data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Mapping() { ::munmap(data_, size_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }

private:
    std::size_t size_;
    void* data_;
};

struct Block {
    const char* name;
    std::size_t offset;  // from a page boundary
    std::size_t size;
};

void PrintTo(const Block& block, std::ostream* out) {
    *out << block.name;
}

class LendingPages : public testing::TestWithParam<Block> {};

// The peer starts reading late, so that much of the block still waits in the
// socket when the send returns; the block is then overwritten, which must not
// reach the peer.
TEST_P(LendingPages, DeliversTheBlockAsItWasWhenSent) {
    const auto [name, offset, size] = GetParam();
    Mapping memory(offset + size + 4096);
    const Bytes expected = pattern(size);
    std::uint8_t* const block = memory.data() + offset;
    std::memcpy(block, expected.data(), size);
    auto pair = make_tcp_pair();
    const int flags = ::fcntl(pair.server.native_handle(), F_GETFL);

    Bytes received;
    std::thread reader([&] {
        std::this_thread::sleep_for(50ms);
        received = read_bytes(pair.client, size);
    });
    const auto sent = send_all_lending_pages(pair.server.native_handle(), std::span(block, size), 10s);
    std::memset(block, 0xFF, size);
    reader.join();

    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_TRUE(received == expected) << name;
    EXPECT_EQ(::fcntl(pair.server.native_handle(), F_GETFL), flags);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LendingPages,
                         testing::Values(Block{"within one page", 100, 1000}, Block{"page-aligned", 0, 64 * 4096},
                                         Block{"ragged ends, several pipes full", 123, (5u << 20) + 77}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(LendingPages, GivesUpOnAPeerThatStopsReading) {
    constexpr std::size_t size = 32u << 20;
    Mapping memory(size);
    auto pair = make_tcp_pair();
    const auto sent = send_all_lending_pages(pair.server.native_handle(), std::span(memory.data(), size), 200ms);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), std::error_code(TwinLanError::WriteTimeout));
}

// The process keeps SIGPIPE's default action, which would end it.
TEST(LendingPages, ReportsAPeerThatHasGoneAsAnError) {
    constexpr std::size_t size = 32u << 20;
    Mapping memory(size);
    auto pair = make_tcp_pair();
    pair.client = FileDescriptor();
    const auto sent = send_all_lending_pages(pair.server.native_handle(), std::span(memory.data(), size), 10s);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().category(), std::system_category());
}

}  // namespace
