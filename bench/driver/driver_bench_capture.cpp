// The libsigrok side of the driver benchmark: one capture of 16-channel
// samples from the first VexloPro, with a data-feed callback that only
// counts bytes. Prints "bytes seconds cpu_seconds" for this process alone.
//
// usage: driver_bench_capture RATE_HZ SAMPLES

#include <libsigrok/libsigrok.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Adds the user and system CPU time of this whole process: 1 s and 500,000 µs of user time plus
// 250,000 µs of system time gives 1.75.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Only logic packets add their payload length to the counter passed as data; headers and other
// packet types add nothing.
void count_bytes(const sr_dev_inst*, const sr_datafeed_packet* packet, void* data) {
    if (packet->type == SR_DF_LOGIC) {
        *static_cast<std::uint64_t*>(data) += static_cast<const sr_datafeed_logic*>(packet->payload)->length;
    }
}

int fail(const char* what) {
    std::fprintf(stderr, "driver_bench_capture: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: driver_bench_capture RATE_HZ SAMPLES\n");
        return 2;
    }
    const std::uint64_t rate = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t samples = std::strtoull(argv[2], nullptr, 10);

    sr_context* context = nullptr;
    if (sr_init(&context) != SR_OK) {
        return fail("sr_init failed");
    }
    sr_dev_driver* driver = nullptr;
    // Walks the null-terminated driver list; if the name appears twice, the later match wins.
    for (sr_dev_driver** d = sr_driver_list(context); d && *d; ++d) {
        if (std::strcmp((*d)->name, "tandrel-vexlo-analyzer") == 0) {
            driver = *d;
        }
    }
    if (!driver || sr_driver_init(context, driver) != SR_OK) {
        return fail("no driver");
    }
    sr_dev_inst* pro = nullptr;
    GSList* devices = sr_driver_scan(driver, nullptr);
    for (GSList* l = devices; l; l = l->next) {
        auto* sdi = static_cast<sr_dev_inst*>(l->data);
        // If several VexloPro devices are found, the last one in the scan list is used.
        if (std::strcmp(sr_dev_inst_model_get(sdi), "VexloPro") == 0) {
            pro = sdi;
        }
    }
    g_slist_free(devices);
    if (!pro || sr_dev_open(pro) != SR_OK) {
        return fail("no VexloPro");
    }
    // The return values are not checked, so a setting that fails shows up only in the byte count
    // and the exit status.
    sr_config_set(pro, nullptr, SR_CONF_NUM_LOGIC_CHANNELS, g_variant_new_int32(16));
    sr_config_set(pro, nullptr, SR_CONF_SAMPLERATE, g_variant_new_uint64(rate));
    sr_config_set(pro, nullptr, SR_CONF_LIMIT_SAMPLES, g_variant_new_uint64(samples));

    sr_session* session = nullptr;
    sr_session_new(context, &session);
    sr_session_dev_add(session, pro);
    std::uint64_t bytes = 0;
    sr_session_datafeed_callback_add(session, count_bytes, &bytes);

    // Both clocks start after device setup, so only the capture itself is measured.
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (sr_session_start(session) != SR_OK) {
        return fail("sr_session_start failed");
    }
    sr_session_run(session);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(bytes), seconds, cpu);

    sr_session_destroy(session);
    sr_exit(context);
    // Succeeds only if exactly two bytes per sample arrived, as 16 channels need.
    return bytes == samples * 2 ? 0 : 1;
}
