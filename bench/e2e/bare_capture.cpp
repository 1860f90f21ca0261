// Captures through a bare libsigrok session, for comparison with the same
// captures through morvane: the data-feed callback only counts the bytes.
// A second capture shows what a client taking one capture after another
// gets once the first has set everything up.
//
// usage: e2e_bare_capture RATE_HZ SAMPLES [CAPTURES]
// prints: bytes=N seconds=S cpu_seconds=S [next_seconds=S next_cpu_seconds=S]
// peak_rss=BYTES: bytes, wall and CPU seconds (all of the process's threads)
// of the first capture, then those of the last

#include "glib_handles.h"
#include "glib_list.h"
#include "sigrok_handles.h"

#include <libsigrok/libsigrok.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Adds each logic packet's payload length to the counter main resets before every capture.
void count_bytes(const sr_dev_inst*, const sr_datafeed_packet* packet, void* user_data) {
    if (packet->type == SR_DF_LOGIC)
        *static_cast<std::uint64_t*>(user_data) +=
            static_cast<const sr_datafeed_logic*>(packet->payload)->length;
}

// CLOCK_PROCESS_CPUTIME_ID counts every thread of the process; tv_sec 2 with tv_nsec 500,000,000
// gives 2.5.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int fail(const char* what, int r) {
    std::fprintf(stderr, "%s failed: %d\n", what, r);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s RATE_HZ SAMPLES [CAPTURES]\n", argv[0]);
        return 2;
    }
    const std::uint64_t rate = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t samples = std::strtoull(argv[2], nullptr, 10);
    const int captures = argc == 4 ? std::atoi(argv[3]) : 1;

    sr_context* raw_context = nullptr;
    if (const int r = sr_init(&raw_context); r != SR_OK)
        return fail("sr_init", r);
    const morvane::ContextHandle context(raw_context);
    // Takes the first driver in the list and the first device its scan finds, whatever their
    // names.
    sr_dev_driver** drivers = sr_driver_list(raw_context);
    if (drivers == nullptr || drivers[0] == nullptr)
        return fail("sr_driver_list", SR_ERR);
    if (const int r = sr_driver_init(raw_context, drivers[0]); r != SR_OK)
        return fail("sr_driver_init", r);
    const morvane::SListCells scan(sr_driver_scan(drivers[0], nullptr));
    const auto devices = morvane::gslist_iter<sr_dev_inst>(scan.get());
    if (devices.empty())
        return fail("sr_driver_scan", SR_ERR);
    sr_dev_inst* sdi = devices.front();
    if (const int r = sr_dev_open(sdi); r != SR_OK)
        return fail("sr_dev_open", r);
    if (const int r = sr_config_set(sdi, nullptr, SR_CONF_SAMPLERATE, g_variant_new_uint64(rate));
        r != SR_OK)
        return fail("sr_config_set", r);
    if (const int r =
            sr_config_set(sdi, nullptr, SR_CONF_LIMIT_SAMPLES, g_variant_new_uint64(samples));
        r != SR_OK)
        return fail("sr_config_set", r);

    sr_session* raw_session = nullptr;
    if (const int r = sr_session_new(raw_context, &raw_session); r != SR_OK)
        return fail("sr_session_new", r);
    const morvane::SessionHandle session(raw_session);
    std::uint64_t bytes = 0;
    sr_session_dev_add(raw_session, sdi);
    sr_session_datafeed_callback_add(raw_session, count_bytes, &bytes);

    std::vector<double> seconds;
    std::vector<double> cpu_seconds;
    std::uint64_t first_bytes = 0;
    // One session is started again for each capture, and bytes is reset so each count is that
    // capture's alone.
    for (int capture = 0; capture < captures; ++capture) {
        bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        if (const int r = sr_session_start(raw_session); r != SR_OK)
            return fail("sr_session_start", r);
        if (const int r = sr_session_run(raw_session); r != SR_OK)
            return fail("sr_session_run", r);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        seconds.push_back(elapsed.count());
        cpu_seconds.push_back(process_cpu_seconds() - cpu_start);
        // Every later capture must deliver as many bytes as the first, or the program fails.
        if (capture == 0)
            first_bytes = bytes;
        else if (bytes != first_bytes)
            return fail("a later capture's byte count", SR_ERR);
    }
    std::uint64_t peak_kib = 0;
    std::ifstream status("/proc/self/status");
    // VmHWM is the peak resident set in kB: substr(6) drops the label and stoull skips the spaces,
    // so "VmHWM:   123456 kB" gives 123456, printed as 126,418,944 bytes.
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            peak_kib = std::stoull(line.substr(6));
    }
    std::printf("bytes=%llu seconds=%.6f cpu_seconds=%.6f", static_cast<unsigned long long>(first_bytes),
                seconds.front(), cpu_seconds.front());
    // The second pair of figures is the last capture's, which need not be the second.
    if (seconds.size() > 1)
        std::printf(" next_seconds=%.6f next_cpu_seconds=%.6f", seconds.back(), cpu_seconds.back());
    std::printf(" peak_rss=%llu\n", static_cast<unsigned long long>(peak_kib * 1024));
    return 0;
}
