/*
 * Allocates sample storage: small blocks come from operator new, large ones are mapped on their
 * own at huge-page alignment. release_sample_block must get the same byte count as
 * allocate_sample_block so that it takes the same path and unmaps the same rounded span.
 */
#include "sample_bytes.h"

#include <sys/mman.h>

#include <cstring>

namespace morvane_common {

namespace {

std::size_t mapped_span(std::size_t bytes) {
    // Rounds up to whole huge pages: 3 MiB gives 4 MiB.
    return (bytes + huge_page_size - 1) / huge_page_size * huge_page_size;
}

}  // namespace

void* allocate_sample_block(std::size_t bytes) {
    if (bytes < huge_page_size)
        return ::operator new(bytes);
    const std::size_t span = mapped_span(bytes);
    // Guards against wrap-around both in the rounding and in the extra page mapped for alignment.
    if (span < bytes || span + huge_page_size < span)
        throw std::bad_alloc();
    // Mapped a huge page larger, then trimmed to an aligned span.
    auto* map = static_cast<std::uint8_t*>(
        ::mmap(nullptr, span + huge_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED)
        throw std::bad_alloc();
    // head is the distance from map up to the next 2 MiB boundary, 0 when map is already aligned;
    // the unaligned front and the rest past span are unmapped, leaving exactly span bytes.
    const std::size_t head = (huge_page_size - reinterpret_cast<std::uintptr_t>(map) % huge_page_size) % huge_page_size;
    std::uint8_t* block = map + head;
    if (head != 0)
        ::munmap(map, head);
    if (huge_page_size - head != 0)
        ::munmap(block + span, huge_page_size - head);
    ::madvise(block, span, MADV_HUGEPAGE);
    return block;
}

void release_sample_block(void* block, std::size_t bytes) noexcept {
    if (bytes < huge_page_size)
        ::operator delete(block);
    else
        ::munmap(block, mapped_span(bytes));
}

bool append_samples(SampleBytes& into, std::span<const std::uint8_t> bytes, bool may_grow) {
    const std::size_t start = into.size();
    if (into.capacity() - start < bytes.size()) {
        // Only storage that no driver reads into may grow, so what it
        // appends then lies elsewhere.
        if (!may_grow)
            return false;
        into.insert(into.end(), bytes.begin(), bytes.end());
        return true;
    }
    // Because the allocator default-initialises new bytes, resize leaves them untouched, so bytes
    // the driver read in place at the end are kept merely by counting them; memmove handles bytes
    // further on that overlap their destination.
    into.resize(start + bytes.size());
    std::uint8_t* const to = into.data() + start;
    if (to != bytes.data())
        std::memmove(to, bytes.data(), bytes.size());
    return true;
}

}  // namespace morvane_common
