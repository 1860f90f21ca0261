// Throughput of the emulated VexloPro to a libusb client in another process,
// paced and unpaced, and the CPU time the emulator (the vexlo-emu launcher)
// spends per GB. Runs the client under the real launcher and prints a table.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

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

double cpu_of(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Figures measure(const Case& c) {
    const std::string transfer = std::to_string(c.transfer_mib << 20);
    const std::string total = std::to_string(static_cast<unsigned long long>(c.total_mib) << 20);
    std::vector<std::string> args{VEXLO_EMU, "--model", "pro"};
    if (!c.paced) {
        args.push_back("--unpaced");
    }
    args.insert(args.end(), {"--", BENCH_CLIENT, transfer, total});
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, n);
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);

    unsigned long long bytes = 0;
    double seconds = 0;
    double client_cpu = 0;
    Figures figures;
    if (std::sscanf(text.c_str(), "%llu %lf %lf", &bytes, &seconds, &client_cpu) != 3 || seconds <= 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return figures;
    }
    // wait4 reports the launcher with its waited-for child, the client.
    const double gigabytes = bytes / 1e9;
    figures.megabytes_per_s = bytes / seconds / 1e6;
    figures.client_cpu_per_gb = client_cpu / gigabytes;
    figures.emulator_cpu_per_gb = (cpu_of(usage) - client_cpu) / gigabytes;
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
    std::printf("goal: unpaced at least 800 MB/s; paced follows the Pro's 400 MB/s of 16 channels at 200 MHz\n");
    return failures == 0 ? 0 : 1;
}
