#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvane {

// Memory the system can still hand out without swapping, in bytes: the
// kernel's estimate when it gives one, else the physical memory; none when
// neither is known.
std::optional<std::uint64_t> available_memory_bytes();

// Prepares a large buffer that is about to be filled at streaming speed: asks
// for huge pages, so that filling it takes a page fault every 2 MiB instead of
// every 4 KiB. The pages come in only as the data does, so that the buffer
// and the data still on its way to it are not both resident in full. Small
// buffers, and kernels that refuse, are left as they are.
void use_huge_pages(void* data, std::size_t size);

}  // namespace morvane
