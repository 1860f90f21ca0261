// The driver's cost of a full-rate capture: 200 million 16-channel samples
// from the emulated VexloPro running unpaced, through libsigrok, against the
// emulator's own unpaced throughput measured in the same run.
//
// Each client runs under the vexlo-emu launcher, so the emulator's work is
// in another process and the capturing process's own CPU time is what the
// client reports through getrusage.

#include "child_process.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long kSamples = 200000000;
constexpr unsigned long long kRawBytes = 2 * kSamples;
constexpr unsigned long long kRawTransfer = 4 << 20;
// Share of the emulator's raw throughput the capture may expect, so that the
// driver's link-speed check never takes a busy machine for a slow link.
constexpr double kRateShare = 0.6;
constexpr double kGoalCpuPerGb = 0.5;

struct Figures {
    double megabytes_per_s;
    double cpu_per_gb;
};

// Runs the client under the launcher and reads its "bytes seconds cpu" line.
std::optional<Figures> run(std::vector<std::string> emulator, std::vector<std::string> client) {
    std::vector<std::string> args{VEXLO_EMU, "--model", "pro", "--unpaced"};
    args.insert(args.end(), emulator.begin(), emulator.end());
    args.push_back("--");
    args.insert(args.end(), client.begin(), client.end());
    const auto child = bench::run_capturing_stdout(args);
    if (!child) {
        return std::nullopt;
    }
    unsigned long long bytes = 0;
    double seconds = 0;
    double cpu = 0;
    if (std::sscanf(child->text.c_str(), "%llu %lf %lf", &bytes, &seconds, &cpu) != 3 || seconds <= 0 || bytes == 0 ||
        !child->succeeded()) {
        return std::nullopt;
    }
    return Figures{bytes / seconds / 1e6, cpu / (bytes / 1e9)};
}

// The Pro's fastest 16-channel rate whose stream the emulator outruns.
unsigned long long pick_rate(double raw_megabytes_per_s) {
    const unsigned long long rates_mhz[] = {200, 160, 100, 80, 50, 40, 32, 25, 20, 16, 10, 8, 5};
    for (unsigned long long mhz : rates_mhz) {
        if (2.0 * mhz <= kRateShare * raw_megabytes_per_s) {
            return mhz * 1000000;
        }
    }
    return 5000000;
}

}  // namespace

int main() {
    // The raw client keeps 16 transfers in flight, more than the default
    // usbfs limit holds; the capture runs under the default.
    const auto raw = run({"--usbfs-limit", "0"}, {RAW_CLIENT, std::to_string(kRawTransfer), std::to_string(kRawBytes)});
    if (!raw) {
        std::fprintf(stderr, "driver_bench: the emulator's raw stream failed\n");
        return 1;
    }
    const unsigned long long rate = pick_rate(raw->megabytes_per_s);
    const auto capture = run({}, {CAPTURE_CLIENT, std::to_string(rate), std::to_string(kSamples)});

    std::printf("%-34s %10s %14s\n", "", "MB/s", "CPU s/GB");
    std::printf("%-34s %10.0f %14s\n", "emulator, unpaced, raw libusb", raw->megabytes_per_s, "-");
    if (!capture) {
        std::printf("%-34s %10s\n", "libsigrok capture", "failed");
        return 1;
    }
    char label[64];
    std::snprintf(label, sizeof label, "libsigrok capture, 16ch@%lluMHz", rate / 1000000);
    std::printf("%-34s %10.0f %14.3f\n", label, capture->megabytes_per_s, capture->cpu_per_gb);
    std::printf("goal: at most %.1f CPU s/GB in the capturing process (400 MB/s costs at most a fifth of a core)\n",
                kGoalCpuPerGb);
    return capture->cpu_per_gb <= kGoalCpuPerGb ? 0 : 1;
}
