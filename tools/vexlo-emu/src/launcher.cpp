/*
 * Parses the launcher's command line, re-executes the program under umockdev-wrapper when its
 * preload is not active yet, and runs the command with the emulator serving the analyzers.
 * parse_launcher_args builds one DeviceConfig per --model, all sharing the same signal, faults and
 * attach delay, plus the link and timing settings. reexec_under_preload replaces the process and
 * marks the environment so a second failed start reports an error instead of looping. run_command
 * starts the Emulator, spawns the command, waits for it and then tears the emulator down.
 * child_pid is the only state shared with the signal handler, which forwards termination requests
 * to the command.
 */
#include "launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "vexlo_emu/device_limits.h"

extern char** environ;

namespace vexlo_emu {
namespace {

using morvane_common::fail_with;

// Set just before exec. If reexec_under_preload sees it again, the re-executed process still lacks
// the preload, so it reports that rather than executing itself forever.
constexpr const char* kReexecMarker = "VEXLO_EMU_REEXEC";
// The status a shell gives for a command it cannot run.
constexpr int kCannotRun = 127;

// Written by run_command and read by the signal handler. It is 0 whenever no command runs, and a
// termination request that arrives then is dropped instead of ending this process.
std::atomic<pid_t> child_pid{0};

// Formats for the help text with %g, so 250 us becomes "0.25" with no trailing zeros.
std::string in_ms(std::chrono::microseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// Sends the same signal on to the command. The launcher itself keeps running and learns of the
// command's end through waitpid.
void forward_signal(int signal_number) {
    const pid_t pid = child_pid.load();
    if (pid > 0) {
        ::kill(pid, signal_number);
    }
}

// The library that makes a usbfs request cost the command what it costs with
// a kernel (see usbfs_preload.c), beside this program; empty if it is not
// there (not installed), where the analyzers work the same, only the
// command's requests are slower and their copies are the emulator's.
std::string usbfs_preload() {
    // readlink writes no terminating NUL, so the length it returns is used to build the string
    // below.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return {};
    }
    const std::string path(self, static_cast<std::size_t>(n));
    // Keeps the executable's directory with its trailing slash and appends the library's file
    // name.
    const std::string library = path.substr(0, path.rfind('/') + 1) + VEXLO_USBFS_PRELOAD;
    // An unreadable or absent library is treated like no library at all: the empty string.
    return ::access(library.c_str(), R_OK) == 0 ? library : std::string();
}

}  // namespace

// Returns options only when the command line is complete and valid. Otherwise it returns the
// status to exit with: the status CLI11 gives for --help or --version, or 2 for any usage error,
// with the message already printed.
ParsedArgs parse_launcher_args(int argc, char** argv) {
    CLI::App app{"Runs COMMAND with emulated Vexlo analyzers attached (through umockdev) and serves them "
                 "until COMMAND exits; exits with COMMAND's status.",
                 "vexlo-emu"};
    app.footer("Usage: vexlo-emu [--model pro|lite]... [OPTIONS] -- COMMAND [ARGS...]");
    LaunchOptions options;
    std::vector<std::string> models;
    std::vector<std::string> serials;
    std::string signal = "counter";
    bool unpaced = false;
    std::optional<double> link_rate;
    bool link_stalls = false;
    std::string stop_end = "none";
    // Kept as text because it may be "drained"; only "drained" or a value that passes the 0 to
    // 3600000 range check reaches the conversion at the end.
    std::string lite_stop_after = "20";
    std::string fifo_overflow = "lose";
    bool run_empties_fifo = false;
    std::uint64_t usbfs_limit = kDefaultUsbfsLimit;
    double control_latency_ms = 0.25;
    double control_jitter_percent = 20;
    double cancel_latency_ms = 0.7;
    std::vector<std::string> faults;
    std::string log_path;
    std::optional<std::uint64_t> attach_after_ms;

    app.set_version_flag("--version", std::string("vexlo-emu ") + VEXLO_EMU_VERSION,
                         "Print the version and exit");
    app.add_option("--model", models,
                   "Add an analyzer of this model: pro (VexloPro) or lite (Vexlo Lite). Give it several times "
                   "for several analyzers, attached in that order. Default: one Lite, then one Pro.")
        ->type_name("pro|lite")
        ->check(CLI::IsMember({"pro", "lite"}));
    app.add_option("--serial", serials,
                   "Serial number of the analyzer in the same position (the first --serial for the first "
                   "analyzer, and so on). Default: VXL00001, VXP00002, ... by model and position.")
        ->type_name("S");
    app.add_option("--signal", signal,
                   "What the analyzers sample: counter (sample i holds i modulo 2^channels), demo (a clock, "
                   "counter bits, UART text on D7; a triangle in byte lane 0 and a sine in lane 1), or "
                   "square:LINE:PERIOD (a square wave of PERIOD samples on line LINE). Default: counter.")
        ->type_name("NAME");
    app.add_flag("--unpaced", unpaced,
                 "Send samples as fast as the host takes them, instead of at the sample rate in real time.");
    app.add_option("--link-rate", link_rate,
                   "Rate of the bulk link in MB/s (10^6 bytes per second); at most the wire's (400 for the Pro, 40 "
                   "for the Lite), but with --unpaced the only cap. Default: 370 for the Pro and 38 for the Lite, "
                   "what USB FIFO bridges reach; none with --unpaced.")
        ->type_name("MBPS")
        ->check(CLI::PositiveNumber);
    app.add_flag("--link-stalls", link_stalls,
                 "Let the bulk link stall now and then, for 50 to 500 us about every 4 ms, the same way in every "
                 "run, as a busy bus does: it lowers the throughput and delays packets.");
    app.add_option("--stop-end", stop_end,
                   "How an analyzer's data ends once it stops sampling: none (it sends what its FIFO holds in whole "
                   "packets, then simply stops sending: no short or zero-length packet ends the transfer being "
                   "filled, which waits until it is full, times out or is cancelled) or short (the last of it goes "
                   "in a short packet, which ends the transfer). Default: none.")
        ->type_name("short|none")
        ->check(CLI::IsMember({"short", "none"}));
    app.add_option("--lite-stop-after", lite_stop_after,
                   "When a Lite stops by itself once the host stops reading: MS milliseconds after no read waited, "
                   "holding what it sampled meanwhile, or drained (it samples on into its FIFO while no read waits "
                   "and stops once the FIFO is full). What it holds goes out to the next reads. Default: 20.")
        ->type_name("MS|drained")
        ->check((CLI::IsMember({"drained"}) | CLI::Range(0, 3600000)).description(""));
    app.add_option("--fifo-overflow", fifo_overflow,
                   "What an analyzer does with what it samples while its FIFO (8 MiB on the Pro, 1 MiB on the Lite) "
                   "is full: lose (drops it, whole samples at a time, so the stream read jumps ahead) or pause (stops "
                   "sampling until there is room: nothing is lost). Default: lose.")
        ->type_name("lose|pause")
        ->check(CLI::IsMember({"lose", "pause"}));
    app.add_flag("--run-empties-fifo", run_empties_fifo,
                 "Let a run request drop what an analyzer's FIFO still holds, so that the new run's stream comes "
                 "first; by default what an earlier run sampled and the host has not read goes out ahead of it, "
                 "as a FIFO keeps it until it is read.");
    app.add_option("--usbfs-limit", usbfs_limit,
                   "Keep the buffers of all submitted and not yet reaped URBs within BYTES in total, as the "
                   "kernel's usbfs memory limit does: a submission over it fails with ENOMEM "
                   "(LIBUSB_ERROR_NO_MEM in libusb). 0 for no limit. Default: 16777216 (16 MiB).")
        ->type_name("BYTES");
    app.add_option("--control-latency", control_latency_ms,
                   "Mean time one control transfer takes, in milliseconds. An analyzer takes its control "
                   "transfers one at a time, in the order submitted, and acts on a request only when its "
                   "transfer completes. Each transfer's time varies by up to --control-jitter either way and "
                   "is never below the model's least (" + in_ms(kProLeastControlLatency) + " ms for the Pro, " +
                       in_ms(kLiteLeastControlLatency) +
                       " ms for the Lite). 0 for no latency and no jitter: requests act at once. Default: 0.25.")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--control-jitter", control_jitter_percent,
                   "How far each control transfer's time may lie from --control-latency, in percent of it "
                   "either way; the same from run to run. Default: 20.")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 100.0));
    app.add_option("--cancel-latency", cancel_latency_ms,
                   "Time a cancelled bulk transfer takes to come back cancelled, in milliseconds; until then "
                   "it goes on receiving data and, if it fills meanwhile, comes back completed. 0 for at "
                   "once. Default: 0.7.")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--fault", faults, std::string("Make every analyzer show a fault; may be repeated. ") + kFaultHelp + ".")
        ->type_name("SPEC");
    app.add_option("--log", log_path,
                   "Append every control transfer (direction, request, value, index, bytes) and every bulk "
                   "completion (size, status) to FILE, one line each.")
        ->type_name("FILE");
    app.add_option("--attach-after", attach_after_ms,
                   "Attach the analyzers MS milliseconds after COMMAND starts, as when they are "
                   "plugged in later: until then their device nodes do not exist.")
        ->type_name("MS");
    std::vector<std::string> listed_command;
    app.add_option("command", listed_command, "The command to run, after --, with its arguments.")
        ->type_name("COMMAND");

    // Everything after the first "--" is the command, options included.
    int own = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            own = i;
            break;
        }
    }
    try {
        // Only the arguments before "--" go to CLI11, so the command's own options are never taken
        // as this program's. Plain words before "--" land in listed_command.
        app.parse(own, argv);
    } catch (const CLI::Success& done) {
        // --help and --version arrive as CLI::Success; app.exit prints the text and gives the
        // status to leave with.
        return {std::nullopt, app.exit(done)};
    } catch (const CLI::ParseError& error) {
        // A usage error is 2 whatever the option library numbers it.
        app.exit(error);
        return {std::nullopt, 2};
    }
    // Plain words before "--" come first, then everything after it. For example, "vexlo-emu a -- b
    // -c" runs "a b -c".
    options.command = listed_command;
    for (int i = own + 1; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        std::cerr << "vexlo-emu: no COMMAND to run (give it after --)\n" << app.help();
        return {std::nullopt, 2};
    }

    if (models.empty()) {
        // Without --model: one Lite, then one Pro, in that order.
        models = {"lite", "pro"};
    }
    // Fewer serials than analyzers is allowed; the analyzers without one get an empty serial
    // below.
    if (serials.size() > models.size()) {
        std::cerr << "vexlo-emu: more --serial than analyzers\n";
        return {std::nullopt, 2};
    }
    auto parsed_signal = SignalSpec::parse(signal);
    if (!parsed_signal) {
        std::cerr << "vexlo-emu: " << parsed_signal.error().message << "\n";
        return {std::nullopt, 2};
    }
    // The faults are parsed once, and the same record goes to every device, so every analyzer
    // shows every fault.
    Faults parsed_faults;
    for (const auto& fault : faults) {
        if (auto added = parsed_faults.add(fault); !added) {
            std::cerr << "vexlo-emu: " << added.error().message << "\n";
            return {std::nullopt, 2};
        }
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
        DeviceConfig device;
        device.model = models[i] == "pro" ? Model::Pro : Model::Lite;
        device.serial = i < serials.size() ? serials[i] : "";
        device.signal = parsed_signal.value();
        device.faults = parsed_faults;
        device.attach_after_ms = attach_after_ms;
        options.config.devices.push_back(device);
    }
    options.config.paced = !unpaced;
    options.config.link_rate_mbps = link_rate;
    options.config.link_stalls = link_stalls;
    options.config.stop_end = stop_end == "short" ? StopEnd::Short : StopEnd::None;
    options.config.fifo_overflow = fifo_overflow == "pause" ? FifoOverflow::Pause : FifoOverflow::Lose;
    options.config.run_empties_fifo = run_empties_fifo;
    // The value passed the parse-time check, so stoll sees either digits or nothing, since
    // "drained" is handled first.
    options.config.lite_stop_after =
        lite_stop_after == "drained" ? std::nullopt
                                     : std::optional(std::chrono::milliseconds(std::stoll(lite_stop_after)));
    options.config.usbfs_limit = usbfs_limit;
    const auto microseconds = [](double ms) {
        // Rounds to the nearest microsecond: 0.25 ms gives 250.5 and becomes 250 us.
        return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0 + 0.5));
    };
    options.config.control_latency = microseconds(control_latency_ms);
    // A percentage becomes a fraction: 20 gives 0.2.
    options.config.control_jitter = control_jitter_percent / 100.0;
    options.config.cancel_latency = microseconds(cancel_latency_ms);
    options.config.log_path = log_path;
    options.config.keep_log = false;
    return {std::move(options), 0};
}

std::string reexec_under_preload(char** argv) {
    if (std::getenv(kReexecMarker) != nullptr) {
        return "umockdev-wrapper did not load umockdev's preload library";
    }
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return std::string("cannot find this program: ") + std::strerror(errno);
    }
    // The "- 1" in the readlink size leaves room for this terminator.
    self[n] = '\0';
    if (const std::string library = usbfs_preload(); !library.empty()) {
        add_to_preload(library);
    }
    // The wrapper runs this same binary by its resolved path, followed by the original arguments
    // from argv[1] on; argv's terminating null ends the copy.
    std::vector<char*> args{const_cast<char*>(VEXLO_PRELOAD_WRAPPER), self};
    for (char** arg = argv + 1; *arg != nullptr; ++arg) {
        args.push_back(*arg);
    }
    args.push_back(nullptr);
    ::setenv(kReexecMarker, "1", 1);
    ::execvp(args[0], args.data());
    // execvp returns only when it failed, with errno set.
    return std::string("cannot run umockdev-wrapper: ") + std::strerror(errno);
}

morvane_common::Result<int> run_command(const LaunchOptions& options) {
    ::unsetenv(kReexecMarker);
    auto started = Emulator::start(options.config);
    if (!started) {
        return fail_with(started.error().message);
    }
    // The emulator must exist before the command starts, so the command finds its device nodes, or
    // the delayed attach, from the beginning.
    std::unique_ptr<Emulator> emulator = std::move(started).value();
    // The wrapper put umockdev's library first; the command needs this one in
    // front of it, to see each request before umockdev passes it on.
    if (const std::string library = usbfs_preload(); !library.empty()) {
        add_to_preload(library);
    }

    // Like system(): the terminal's interrupt reaches the command, which
    // decides; termination requests are passed on to it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGQUIT, &ignore, nullptr);
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGHUP, &forward, nullptr);

    // Ignored dispositions survive exec, so the command would keep ignoring SIGINT and SIGQUIT.
    // Its signals are therefore reset to their defaults, SIGPIPE included, in case this process
    // was started with it ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& arg : options.command) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error number instead of setting errno, which is
    // why spawned, not errno, goes to strerror.
    const int spawned = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // As a shell does for a command it cannot run.
        std::cerr << "vexlo-emu: cannot run " << options.command[0] << ": " << std::strerror(spawned) << "\n";
        return kCannotRun;
    }
    child_pid = pid;
    int status = 0;
    // Retries when a signal, such as a forwarded SIGTERM, interrupts the wait, so the command's
    // real status is always collected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_pid = 0;
    // Runs only after the command has exited and been reaped; the clients are purged before the
    // emulator is destroyed.
    emulator->purge_clients();
    emulator.reset();
    if (WIFSIGNALED(status)) {
        // A command ended by a signal reports as a shell does: SIGTERM (15) gives 143.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace vexlo_emu
