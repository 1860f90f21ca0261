#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace morvane_common {

// Blocks of at least this size are mapped for themselves, aligned to and
// backed by huge pages where the kernel allows: filling one at streaming
// speed takes a page fault per 2 MiB, and freeing one gives its memory back
// at once. The pages come in only as the data does.
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

void* allocate_sample_block(std::size_t bytes);
void release_sample_block(void* block, std::size_t bytes) noexcept;

// Allocates a capture's storage. Growing a vector leaves its new elements as
// the memory holds them rather than zeroing them, as the analyzer's driver
// may already have read the samples into them (append_samples): whoever
// grows one fills what it adds.
template <class T>
struct SampleAllocator {
    using value_type = T;

    SampleAllocator() noexcept = default;
    template <class U>
    SampleAllocator(const SampleAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(allocate_sample_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_sample_block(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const SampleAllocator&, const SampleAllocator&) noexcept { return true; }
};

// Frames back to back, as a capture stores them.
using SampleBytes = std::vector<std::uint8_t, SampleAllocator<std::uint8_t>>;

// Appends `bytes` to `into`. Bytes that the driver read straight into
// `into`'s spare capacity are not copied again: at its end they are only
// counted, further on (after a transfer that came back short) they are moved
// down. Others are copied. With `may_grow` false, bytes that do not fit in
// the capacity are refused (false) rather than moving the storage, whose
// spare capacity the driver may still be reading into.
bool append_samples(SampleBytes& into, std::span<const std::uint8_t> bytes, bool may_grow);

}  // namespace morvane_common
