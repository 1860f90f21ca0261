/*
 * Formats device transfers as text lines and records them: each is appended to a log file when a
 * path was given, and kept in memory when asked. add() holds the mutex while it writes and stores,
 * so concurrent devices never interleave lines.
 */
#include "vexlo_emu/transfer_log.h"

#include <cstdio>

namespace vexlo_emu {

std::string format_log_entry(const LogEntry& entry) {
    char head[160];
    if (entry.kind == LogEntry::Kind::Bulk) {
        std::snprintf(head, sizeof head, "dev%zu bulk in ep=0x81 size=%llu status=%d", entry.device,
                      static_cast<unsigned long long>(entry.size), entry.status);
        return head;
    }
    // The data is written as two hex digits per byte: bytes 0x01 0xab give "data=01ab".
    std::snprintf(head, sizeof head, "dev%zu ctrl %s type=0x%02x req=%u value=%u index=%u len=%zu data=",
                  entry.device, entry.in ? "in" : "out", entry.request_type, entry.request, entry.value,
                  entry.index, entry.data.size());
    std::string line = head;
    for (const std::uint8_t byte : entry.data) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        line += hex;
    }
    line += " status=" + std::to_string(entry.status);
    return line;
}

TransferLog::TransferLog(bool keep, const std::string& path) : keep_(keep), path_(path) {
    if (!path_.empty()) {
        file_ = std::fopen(path_.c_str(), "a");
    }
}

TransferLog::~TransferLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void TransferLog::add(LogEntry entry) {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        const std::string line = format_log_entry(entry);
        std::fprintf(file_, "%s\n", line.c_str());
        // Flushing each line keeps the file current even if the process ends early.
        std::fflush(file_);
    }
    if (keep_) {
        entries_.push_back(std::move(entry));
    }
}

std::vector<LogEntry> TransferLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void TransferLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace vexlo_emu
