/*
 * Reads MemAvailable, given in kibibytes, from /proc/meminfo and returns it in bytes. When the
 * file cannot be read or has no such entry, it falls back to total physical memory from sysconf.
 */
#include "memory.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace morvane {

std::optional<std::uint64_t> available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kib = 0;
    std::string unit;
    // Reads name, number and unit triples; the loop ends at the first read that fails.
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:")
            return kib * 1024;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace morvane
