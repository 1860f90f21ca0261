// Throughput of the emulated VexloPro to a libusb client in another process,
// paced and unpaced, and the CPU time the emulator (the vexlo-emu launcher)
// spends per GB; then what one control transfer costs that client when the
// bus takes no time, which is the emulator's cost per usbfs request (a
// kernel answers in microseconds). Runs the client under the real launcher
// and prints a table.

#include "child_process.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Case {
    bool paced;
    unsigned transfer_mib;
    unsigned total_mib;
};

struct Figures {
    double megabytes_per_s = 0;
    double emulator_cpu_per_gb = 0;
    double client_cpu_per_gb = 0;
    bool ok = false;
};

Figures measure(const Case& c) {
    const std::string transfer = std::to_string(c.transfer_mib << 20);
    const std::string total = std::to_string(static_cast<unsigned long long>(c.total_mib) << 20);
    // 16 transfers of up to 16 MiB in flight: no usbfs limit.
    std::vector<std::string> args{VEXLO_EMU, "--model", "pro", "--usbfs-limit", "0"};
    if (!c.paced) {
        args.push_back("--unpaced");
    }
    args.insert(args.end(), {"--", BENCH_CLIENT, transfer, total});
    const auto child = bench::run_capturing_stdout(args);
    Figures figures;
    if (!child) {
        return figures;
    }
    unsigned long long bytes = 0;
    double seconds = 0;
    double client_cpu = 0;
    if (std::sscanf(child->text.c_str(), "%llu %lf %lf", &bytes, &seconds, &client_cpu) != 3 || seconds <= 0 ||
        !child->succeeded()) {
        return figures;
    }
    // wait4 reports the launcher with its waited-for child, the client.
    const double gigabytes = bytes / 1e9;
    figures.megabytes_per_s = bytes / seconds / 1e6;
    figures.client_cpu_per_gb = client_cpu / gigabytes;
    figures.emulator_cpu_per_gb = (bench::cpu_seconds(child->usage) - client_cpu) / gigabytes;
    figures.ok = true;
    return figures;
}

struct RequestFigures {
    double microseconds = 0;
    double emulator_cpu_us = 0;
    double client_cpu_us = 0;
    bool ok = false;
};

RequestFigures measure_control_transfers(unsigned long count) {
    const auto child = bench::run_capturing_stdout({VEXLO_EMU, "--model", "pro", "--control-latency", "0", "--",
                                                    BENCH_CLIENT, "control", std::to_string(count)});
    RequestFigures figures;
    unsigned long done = 0;
    double seconds = 0;
    double client_cpu = 0;
    if (!child || std::sscanf(child->text.c_str(), "%lu %lf %lf", &done, &seconds, &client_cpu) != 3 || done == 0 ||
        !child->succeeded()) {
        return figures;
    }
    // The launcher's CPU includes the set-up of the testbed; over this many
    // transfers it is small beside them.
    figures.microseconds = seconds / done * 1e6;
    figures.client_cpu_us = client_cpu / done * 1e6;
    figures.emulator_cpu_us = (bench::cpu_seconds(child->usage) - client_cpu) / done * 1e6;
    figures.ok = true;
    return figures;
}

}  // namespace

int main() {
    const Case cases[] = {
        {true, 4, 1024},
        {false, 4, 4096},
        {false, 16, 4096},
    };
    std::printf("%-8s %10s %12s %22s %22s\n", "mode", "transfer", "MB/s", "emulator CPU s/GB", "client CPU s/GB");
    int failures = 0;
    for (const Case& c : cases) {
        const Figures f = measure(c);
        if (!f.ok) {
            std::printf("%-8s %7u MiB %12s\n", c.paced ? "paced" : "unpaced", c.transfer_mib, "failed");
            ++failures;
            continue;
        }
        std::printf("%-8s %7u MiB %12.0f %22.3f %22.3f\n", c.paced ? "paced" : "unpaced", c.transfer_mib,
                    f.megabytes_per_s, f.emulator_cpu_per_gb, f.client_cpu_per_gb);
    }
    std::printf("goal: unpaced at least 800 MB/s; paced follows the Pro's link, 370 MB/s of the 400 MB/s that 16 "
                "channels at 200 MHz sample\n");
    const RequestFigures control = measure_control_transfers(20000);
    if (control.ok) {
        std::printf("control transfer, no bus latency: %.1f us each; emulator CPU %.1f us, client CPU %.1f us\n",
                    control.microseconds, control.emulator_cpu_us, control.client_cpu_us);
    } else {
        std::printf("control transfer: failed\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
