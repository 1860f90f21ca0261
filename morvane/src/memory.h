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
// for huge pages and maps it in now, so that filling it does not take a page
// fault every 4 KiB. Small buffers, and kernels that refuse, are left as they
// are.
void prefault_for_streaming(void* data, std::size_t size);

}  // namespace morvane
