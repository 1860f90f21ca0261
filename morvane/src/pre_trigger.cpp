/*
 * Works out how many samples a triggered capture keeps before its trigger, and asks the driver for
 * them. pre_trigger_samples turns a femtosecond delay at a sample rate into a sample count using
 * 128-bit arithmetic. nearest_percent turns a count into a rounded percentage of the depth.
 * offer_pre_trigger tries the analyzer's own sample-count call first, then a capture ratio, and
 * logs which one took.
 */
#include "pre_trigger.h"

#include "log.h"

#include <libsigrok/tandrel-vexlo.h>

namespace morvane {

namespace {

// Wide enough for any delay times any rate.
__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t femtoseconds_per_second = 1'000'000'000'000'000;

}  // namespace

std::uint64_t pre_trigger_samples(std::int64_t delay_fs, std::uint64_t rate_hz,
                                  std::uint64_t depth) {
    if (delay_fs <= 0)
        return 0;
    // A 1 µs delay (10^9 fs) at 100 MHz gives 10^9 × 10^8 / 10^15 = 100 samples. The product of
    // two 64-bit values needs the wide type.
    const Wide samples = Wide{static_cast<std::uint64_t>(delay_fs)} * rate_hz /
                         femtoseconds_per_second;
    return samples < depth ? static_cast<std::uint64_t>(samples) : depth;
}

std::uint64_t nearest_percent(std::uint64_t samples, std::uint64_t depth) {
    if (depth == 0)
        return 0;
    // Adding half the depth rounds to the nearest percent: 333 of 1000 gives (33300 + 500) / 1000
    // = 33.
    return static_cast<std::uint64_t>((Wide{samples} * 100 + depth / 2) / depth);
}

void offer_pre_trigger(sr_dev_inst* sdi, std::uint64_t samples, std::uint64_t depth) {
    auto& log = morvane_common::log::get("morvane::sigrok_device");
    if (sr_vexlo_pre_trigger_next_capture(sdi, samples) == SR_OK) {
        log.debug("Pre-trigger: {} of {} samples", samples, depth);
        return;
    }
    const std::uint64_t percent = nearest_percent(samples, depth);
    const int capabilities = sr_dev_config_capabilities_list(sdi, nullptr, SR_CONF_CAPTURE_RATIO);
    // The ratio is set only when the driver reports SR_CONF_CAPTURE_RATIO as settable; otherwise
    // the driver keeps its own.
    if ((capabilities & SR_CONF_SET) != 0 &&
        sr_config_set(sdi, nullptr, SR_CONF_CAPTURE_RATIO, g_variant_new_uint64(percent)) == SR_OK) {
        log.debug("Pre-trigger: capture ratio {} % for {} of {} samples", percent, samples, depth);
        return;
    }
    log.debug("Pre-trigger: the driver takes neither {} samples nor a capture ratio of {} %; "
              "it keeps its own",
              samples, percent);
}

}  // namespace morvane
