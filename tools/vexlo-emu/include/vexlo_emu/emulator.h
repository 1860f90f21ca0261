#pragma once

// Emulated Vexlo analyzers for real libusb (and so for libsigrok and our
// driver), built on umockdev.
//
// In-process use (tests): the process must run under umockdev-wrapper (the
// preload library); check with preload_active(). Then
//
//     vexlo_emu::EmulatorConfig config;
//     config.devices.push_back(vexlo_emu::device_config(vexlo_emu::Model::Pro, "P1"));
//     auto started = vexlo_emu::Emulator::start(config);   // Result<unique_ptr<Emulator>>
//     // ... libusb_init(), enumerate, open, transfer as with the hardware ...
//     auto log = started.value()->transfer_log();           // every control transfer and bulk completion
//
// Create libusb contexts after start() and exit them before the Emulator is
// destroyed: destroying it removes the analyzers and the testbed directory.
// Only one Emulator may exist in a process at a time. Several devices appear
// in the order given, as bus 1 devices 2, 3, ... (sysfs 1-1, 1-2, ...).
//
// As with the kernel, a client that closes the node (or dies) loses its URBs
// and its claim on interface 0, here within about 0.1 s. A client process
// that runs with the library vexlo-emu preloads copies its reaped bulk data
// itself, in the reaping thread (see reap_mailbox.h); for any other the
// emulator writes it. The usbfs memory
// limit is published in the testbed's sysfs, where a host program finds it
// (sys/module/usbcore/parameters/usbfs_memory_mb), when it is whole MiB.
//
// Settings that tests change while the emulator runs (the Pro's aux header
// latency and base clocks) have setters; everything else is fixed at start.
// gtest_fixture.h wraps this for GoogleTest.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "vexlo_emu/faults.h"
#include "vexlo_emu/signal.h"
#include "vexlo_emu/transfer_log.h"

namespace vexlo_emu {

enum class Model { Lite, Pro };

// How an analyzer's data ends once it stops sampling. What its FIFO holds
// goes on to the host's reads either way, then:
enum class StopEnd {
    // it simply stops sending: the bytes of a last partial packet stay in the
    // FIFO, and no short or zero-length packet ends the URB being filled,
    // which waits until it is full, times out or is cancelled (a new run's
    // bytes go on into it);
    None,
    // the last of it goes in a short packet (a zero-length one when it ends
    // on a packet's edge), which ends the URB it lands in.
    Short,
};

// What an analyzer does with what it samples while its FIFO is full.
enum class FifoOverflow {
    // Drops it, whole sample frames at a time, until there is room again: the
    // stream the host reads jumps ahead (Activity::bytes_dropped counts it).
    Lose,
    // Stops sampling until there is room: no sample is ever lost.
    Pause,
};

struct DeviceConfig {
    Model model = Model::Pro;
    std::string serial;                     // empty: a default one per model and position
    SignalSpec signal{};                    // counter
    Faults faults{};
    unsigned aux_ready_after_reads = 1;     // Pro: header read that first shows the ready flag
    std::array<std::uint16_t, 2> base_clocks_mhz{800, 500};  // Pro: clock indexes 0 and 1
    std::optional<std::uint64_t> attach_after_ms;  // plugged in this long after the start
};

// An analyzer of this model with every other setting at its default.
inline DeviceConfig device_config(Model model, std::string serial = {}) {
    DeviceConfig config;
    config.model = model;
    config.serial = std::move(serial);
    return config;
}

inline constexpr std::uint64_t kDefaultUsbfsLimit = 16 * 1024 * 1024;

struct EmulatorConfig {
    std::vector<DeviceConfig> devices;
    bool paced = true;                            // false: bytes as fast as the host takes them
    // The bulk link's rate in MB/s (10^6 bytes). Paced, at most the wire's
    // (kProWireBytesPerS, kLiteWireBytesPerS) and by default the model's own
    // (kProLinkBytesPerS, kLiteLinkBytesPerS, in device_limits.h); unpaced,
    // the only cap, and by default none.
    std::optional<double> link_rate_mbps;
    // The link stalls now and then: for 50 to 500 us about every 4 ms, the
    // same way in every run. Off for tests that count bytes at a time.
    bool link_stalls = false;
    StopEnd stop_end = StopEnd::None;
    FifoOverflow fifo_overflow = FifoOverflow::Lose;
    // A run request drops what the FIFO still holds, so that the new run's
    // stream comes first. No analyzer is known to do that: by default what
    // an earlier run sampled and the host has not read goes out ahead of it.
    // For the tests of a host that takes every run's stream to start afresh.
    bool run_empties_fifo = false;
    // Total of the buffers of submitted, not yet reaped URBs (all devices'), as
    // the kernel's usbfs_memory_mb; a submission over it fails with ENOMEM. 0: none.
    std::uint64_t usbfs_limit = kDefaultUsbfsLimit;
    std::string log_path;                         // append the transfer log to this file too
    bool keep_log = true;                         // keep the transfer log in memory
    // A Lite stops by itself once no read has waited this long, holding what
    // it sampled meanwhile. Empty ("drained"): it has no stop timer; while no
    // read waits it samples on into its FIFO and stops once the FIFO is full.
    // What it holds then goes out to the next reads, ended as stop_end says.
    std::optional<std::chrono::milliseconds> lite_stop_after = std::chrono::milliseconds(20);
    // Mean time a control transfer takes on the bus and in the analyzer's
    // firmware. Endpoint 0 carries one transfer at a time, in submission
    // order, and a request acts on the analyzer only when its transfer
    // completes: at its submission or the completion of the transfer before
    // it, whichever is later, plus its latency. Each latency lies within
    // control_jitter of the mean either way (drawn from a fixed seed per
    // analyzer, so runs repeat) and is never below the model's least
    // (device_limits.h). 0: no latency and no jitter, requests act at once.
    std::chrono::microseconds control_latency{250};
    double control_jitter = 0.2;  // share of control_latency, 0 to 1
    // How long a discarded bulk URB takes to come back cancelled (-ENOENT,
    // with the whole packets it received). The discard is answered at once;
    // until then the URB stays queued at the endpoint, may go on receiving
    // data and, if it completes meanwhile, comes back completed. 0: at once.
    std::chrono::microseconds cancel_latency{700};
    // Requests reach a client's memory directly, as the kernel's copies do,
    // once its process is known; false: only through umockdev's copies over
    // its socket, the route for a client that cannot be identified.
    bool direct_client_memory = true;
    // Told of each control transfer's span from submission to completion
    // (when its request acted), on the emulator's threads; for benchmarks that lay the device's time
    // beside the host's. Must be thread-safe and must not throw.
    std::function<void(std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point)>
        on_control_span;
};

// What the analyzers have done since start, for benchmarks that count a
// capture's requests.
struct Activity {
    std::uint64_t control_transfers = 0;
    std::uint64_t bytes_dropped = 0;  // sampled while a FIFO was full and lost (FifoOverflow::Lose)
};

// True when this process runs with umockdev's preload library.
bool preload_active();

// Puts `library` in LD_PRELOAD, for the programs this process starts or
// becomes: just before umockdev's preload library, so that its symbols come
// before umockdev's, or first while that is not there.
void add_to_preload(const std::string& library);

class Emulator {
public:
    static morvane_common::Result<std::unique_ptr<Emulator>> start(const EmulatorConfig& config);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    std::size_t device_count() const;
    std::string serial(std::size_t device) const;
    std::uint8_t bus_number() const { return 1; }
    std::uint8_t device_address(std::size_t device) const;
    // The testbed's root directory (UMOCKDEV_DIR); it is removed with the Emulator.
    std::string root_dir() const;

    std::vector<LogEntry> transfer_log() const;
    // Safe from any thread, at any time.
    Activity activity() const;
    void clear_transfer_log();

    void set_aux_ready_after_reads(std::size_t device, unsigned reads);
    void set_base_clocks(std::size_t device, std::uint16_t clock0_mhz, std::uint16_t clock1_mhz);

    // Forgets every client's URBs and interface claims, as the kernel does
    // when a process exits; for a launched command that died mid-transfer.
    void purge_clients();

    struct Impl;

private:
    explicit Emulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo_emu
