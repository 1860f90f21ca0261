#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// Memory the system can still hand out without swapping, in bytes: the
// kernel's estimate when it gives one, else the physical memory; none when
// neither is known.
std::optional<std::uint64_t> available_memory_bytes();

}  // namespace morvane
