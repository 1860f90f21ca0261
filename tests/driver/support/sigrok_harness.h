#pragma once

// libsigrok, seen through its public API (and the driver's additions to
// it) only, for the driver's tests: a context with the driver, the driver's
// log lines, and capture sessions whose data feed is collected for checking.

#include <libsigrok/libsigrok.h>
#include <libsigrok/tandrel-vexlo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace driver_test {

inline constexpr const char* kDriverName = "tandrel-vexlo-analyzer";

struct LogLine {
    int level;
    std::string text;
};

// Collects every libsigrok log line while it exists; the libusb event
// thread logs too, so the lines are kept behind a lock.
class LogCapture {
public:
    explicit LogCapture(int level = SR_LOG_DBG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines at this level whose text equals the driver's prefix plus text.
    std::size_t count(int level, std::string_view text) const;
    // Lines at this level whose text starts with the driver's prefix plus text.
    std::size_t count_prefix(int level, std::string_view text) const;
    void clear();

private:
    static int on_log(void* data, int level, const char* format, va_list args);

    // DRIVER_TEST_ECHO_LOG in the environment also prints every line.
    bool echo_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// One libsigrok context with our driver initialised.
class Sigrok {
public:
    Sigrok();
    ~Sigrok();
    Sigrok(const Sigrok&) = delete;
    Sigrok& operator=(const Sigrok&) = delete;

    bool ok() const { return driver_ != nullptr; }
    sr_context* context() const { return context_; }
    sr_dev_driver* driver() const { return driver_; }

    // The devices found, in the order the driver returned them.
    std::vector<sr_dev_inst*> scan(GSList* options = nullptr);

private:
    sr_context* context_ = nullptr;
    sr_dev_driver* driver_ = nullptr;
};

// The libsigrok channel named name of a device.
sr_channel* find_channel(const sr_dev_inst* sdi, std::string_view name);

int set_u64(sr_dev_inst* sdi, uint32_t key, std::uint64_t value);
int set_i32(sr_dev_inst* sdi, uint32_t key, std::int32_t value);
int set_string(sr_dev_inst* sdi, uint32_t key, const char* value);
int set_thresholds(sr_dev_inst* sdi, double low, double high);
std::optional<std::uint64_t> get_u64(const sr_dev_inst* sdi, uint32_t key);
std::optional<std::int32_t> get_i32(const sr_dev_inst* sdi, uint32_t key);
std::optional<std::string> get_string(const sr_dev_inst* sdi, uint32_t key);
std::optional<std::pair<double, double>> get_thresholds(const sr_dev_inst* sdi);
std::vector<std::uint64_t> list_samplerates(const sr_dev_inst* sdi);

// What one session delivered through its data feed.
struct Feed {
    int headers = 0;
    int frame_begins = 0;
    int ends = 0;
    int triggers = 0;
    std::size_t logic_packets = 0;
    unsigned unitsize = 0;
    bool unitsize_changed = false;
    bool packet_after_end = false;
    // Logic packets whose bytes the driver had read straight to their place
    // in the memory offered to it (CaptureOptions::land).
    std::size_t packets_in_place = 0;
    std::vector<std::uint8_t> data;
    // Sample index of the trigger packet, counted in delivered samples.
    std::optional<std::uint64_t> trigger_sample;

    std::uint64_t samples() const { return unitsize ? data.size() / unitsize : 0; }
    // Sample i as a little-endian word of unitsize bytes.
    std::uint32_t sample(std::uint64_t i) const;
};

struct TriggerSpec {
    std::string channel;
    int match = SR_TRIGGER_RISING;
};

struct CaptureOptions {
    std::optional<TriggerSpec> trigger;
    // Stop the session once this many bytes have arrived (from the feed).
    std::optional<std::uint64_t> stop_after_bytes;
    // Stop the session from another thread after this long.
    std::optional<std::chrono::milliseconds> stop_after;
    // Called on that thread just before it stops the session.
    std::function<void()> before_stop;
    // Give up (stop the session and report it) after this long.
    std::chrono::milliseconds watchdog{60000};
    // Called for every logic packet, for counting without keeping data.
    bool keep_data = true;
    // Offers the driver this many bytes to read the capture into.
    std::optional<std::size_t> land;
};

struct CaptureResult {
    int start_status = SR_OK;
    bool watchdog_fired = false;
    Feed feed;
};

// Runs one libsigrok session with the device until it stops by itself.
CaptureResult capture(Sigrok& sigrok, sr_dev_inst* sdi, const CaptureOptions& options = {});

}  // namespace driver_test
