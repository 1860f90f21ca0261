#pragma once

// The record of every control transfer and every bulk completion of the
// emulated analyzers, and of every submission a fault refused (status -EIO,
// nothing moved), kept in memory for tests and written to a file.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vexlo_emu {

struct LogEntry {
    enum class Kind { Control, Bulk };

    std::size_t device = 0;          // index of the analyzer, in the order they were added
    Kind kind = Kind::Control;
    bool in = false;                 // device to host
    std::uint8_t request_type = 0;   // control only
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::vector<std::uint8_t> data;  // control: the bytes moved
    std::uint64_t size = 0;          // bulk: bytes completed
    int status = 0;                  // 0, or the negative errno the URB completed with

    bool operator==(const LogEntry&) const = default;
};

// One line, e.g. "dev0 ctrl out type=0x40 req=1 value=12 index=0 len=4 data=01000000 status=0"
// or "dev0 bulk in ep=0x81 size=4194304 status=0".
std::string format_log_entry(const LogEntry& entry);

class TransferLog {
public:
    // keep: hold entries in memory; path: also append each line to that file (empty: none).
    TransferLog(bool keep, const std::string& path);
    ~TransferLog();
    TransferLog(const TransferLog&) = delete;
    TransferLog& operator=(const TransferLog&) = delete;

    bool file_ok() const { return path_.empty() || file_ != nullptr; }
    void add(LogEntry entry);
    std::vector<LogEntry> entries() const;
    void clear();

private:
    bool keep_;
    std::string path_;
    std::FILE* file_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

}  // namespace vexlo_emu
