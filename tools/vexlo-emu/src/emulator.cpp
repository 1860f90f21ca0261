/*
 * Builds a umockdev testbed holding one emulated USB analyzer per configured device. Each analyzer
 * is a UsbfsDevice whose ioctl handler is attached to its /dev/bus/usb node, with sysfs
 * attributes, udev properties and descriptors added so that libusb can enumerate it.
 * Emulator::start checks the configuration, claims the single emulator a process may have, creates
 * the shared transfer log, usbfs memory and client copies, plugs each analyzer, and then starts
 * the pacing thread. From then on, removing, replugging and servicing devices happen on that
 * thread; devices wake it through kick() and flag unplugs through an atomic. The Impl destructor
 * stops the pacer before it tears down handlers, clients and the testbed.
 */
#include "vexlo_emu/emulator.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ranges>
#include <string_view>
#include <thread>

#include "client_copies.h"
#include "descriptors.h"
#include "usbfs_device.h"
#include "usbfs_handler.h"
#include "vexlo_usb_ids.h"

namespace vexlo_emu {
namespace {

using morvane_common::fail_with;

// Claimed in start with exchange and released in ~Impl, so a start that fails after claiming it
// also releases it when its Impl is destroyed.
std::atomic<bool> emulator_exists{false};

constexpr std::size_t kMaxSerialLength = 126;  // a string descriptor holds 126 UTF-16 units

// Only characters from '!' to '~' pass, so spaces, control bytes and every byte above 0x7E are
// refused whether char is signed or not. At 126 characters the string descriptor is 2 + 2 × 126 =
// 254 bytes, within its one-byte length.
bool valid_serial(const std::string& serial) {
    return !serial.empty() && serial.size() <= kMaxSerialLength &&
           std::ranges::all_of(serial, [](char c) { return c > ' ' && c < 0x7F; });
}

std::string default_serial(Model model, std::size_t index) {
    char text[16];
    // The numbering is one-based: index 0 of a Pro gives "VXP00001", and index 41 of a Lite gives
    // "VXL00042".
    std::snprintf(text, sizeof text, "%s%05zu", model == Model::Pro ? "VXP" : "VXL", index + 1);
    return text;
}

std::string hex4(unsigned value) {
    char text[8];
    // Four zero-padded lowercase hex digits, as sysfs gives idVendor and idProduct: 0x1a2b gives
    // "1a2b".
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

bool preload_active() {
    const char* preload = std::getenv("LD_PRELOAD");
    // A substring test, so any path or version suffix of umockdev's preload library counts; start
    // refuses to run without it.
    return preload != nullptr && std::string_view(preload).find("libumockdev-preload") != std::string_view::npos;
}

// Example: LD_PRELOAD "libumockdev-preload.so.0:x.so" with library "x.so" becomes
// "x.so:libumockdev-preload.so.0". An unset or empty LD_PRELOAD becomes just the library.
void add_to_preload(const std::string& library) {
    const char* preload = std::getenv("LD_PRELOAD");
    std::vector<std::string> entries;
    for (const auto part : std::views::split(std::string_view(preload != nullptr ? preload : ""), ':')) {
        const std::string entry(part.begin(), part.end());
        // Earlier copies of the library and empty entries from stray colons are dropped, so the
        // library appears only once.
        if (!entry.empty() && entry != library) {
            entries.push_back(entry);
        }
    }
    const auto umockdev = std::ranges::find_if(
        entries, [](const std::string& entry) { return entry.find("libumockdev-preload") != std::string::npos; });
    // Placed ahead of umockdev's entry, so the dynamic linker resolves this library's symbols
    // first; with no umockdev entry it goes to the front.
    entries.insert(umockdev == entries.end() ? entries.begin() : umockdev, library);
    std::string list;
    for (const auto& entry : entries) {
        list += (list.empty() ? "" : ":") + entry;
    }
    ::setenv("LD_PRELOAD", list.c_str(), 1);
}

struct Emulator::Impl {
    // A device and handler that have left the bus, kept so that clients still holding the old node
    // can be serviced and can close it.
    struct Plugged {
        std::unique_ptr<UsbfsDevice> device;
        UMockdevIoctlBase* handler = nullptr;
    };
    // One configured analyzer across all its plugs. device and handler are the current ones and
    // address changes with each plug, while index, config and serial stay the same.
    struct Slot {
        std::unique_ptr<UsbfsDevice> device;
        UMockdevIoctlBase* handler = nullptr;
        std::size_t index = 0;
        DeviceConfig config;
        std::string serial;
        std::string syspath;
        std::uint8_t address = 0;
        // Set by the device's unplug callback and consumed by the pacer with exchange, so each
        // unplug is acted on once.
        std::atomic<bool> unplugged{false};
        // Pacing thread only: when an unplugged analyzer comes back, and the
        // analyzer as it was before each unplug, kept for the clients that
        // still hold its node open.
        std::optional<Clock::time_point> replug_at;
        std::vector<Plugged> before;
    };

    UMockdevTestbed* testbed = nullptr;
    EmulatorConfig config;
    std::string root;
    // A device that comes back gets a new address, as with the kernel.
    std::uint8_t next_address = 2;
    std::unique_ptr<TransferLog> log;
    std::unique_ptr<UsbfsMemory> usbfs_memory;
    std::unique_ptr<ClientCopies> client_copies;
    std::vector<std::unique_ptr<Slot>> slots;

    std::mutex pacer_mutex;
    std::condition_variable pacer_wake;
    bool pacer_stop = false;
    // Set by kick and cleared by the pacer at the start of each round; a kick that arrives while
    // devices are being serviced makes the pacer run again at once instead of sleeping.
    bool pacer_kicked = false;
    std::thread pacer;

    // The pacer is joined first, so nothing services the devices while they are torn down. Every
    // device, current and past, then has its handler detached and its clients purged before the
    // testbed is released. The handler references are dropped last, after the testbed they were
    // attached to. If start failed before the pacer existed, joinable is false and the join is
    // skipped.
    ~Impl() {
        {
            std::lock_guard lock(pacer_mutex);
            pacer_stop = true;
        }
        pacer_wake.notify_one();
        if (pacer.joinable()) {
            pacer.join();
        }
        for (const auto& slot : slots) {
            // The current device joins before, so one loop covers all of them; a slot that was
            // never plugged adds an empty entry, which the null checks skip.
            slot->before.push_back({std::move(slot->device), slot->handler});
            for (const auto& plugged : slot->before) {
                if (plugged.handler != nullptr) {
                    detach_usbfs_handler(plugged.handler);
                }
                if (plugged.device) {
                    plugged.device->purge_clients();
                }
            }
        }
        if (testbed != nullptr) {
            g_object_unref(testbed);
        }
        for (const auto& slot : slots) {
            for (const auto& plugged : slot->before) {
                if (plugged.handler != nullptr) {
                    g_object_unref(plugged.handler);
                }
            }
        }
        emulator_exists = false;
    }

    void kick() {
        {
            std::lock_guard lock(pacer_mutex);
            pacer_kicked = true;
        }
        pacer_wake.notify_one();
    }

    void remove_unplugged(Clock::time_point now) {
        for (const auto& slot : slots) {
            // The analyzer leaves the testbed with a remove uevent. It comes back only if its
            // fault names a replug delay; otherwise it stays gone. Its device stays in the slot
            // and is still serviced.
            if (slot->unplugged.exchange(false)) {
                umockdev_testbed_uevent(testbed, slot->syspath.c_str(), "remove");
                umockdev_testbed_remove_device(testbed, slot->syspath.c_str());
                if (const auto back = slot->config.faults.replug_after_ms) {
                    slot->replug_at = now + std::chrono::milliseconds(*back);
                }
            }
        }
    }

    // Plugs each analyzer whose time has come in again, as a new device of
    // the same model and serial; returns when the next one is due.
    std::optional<Clock::time_point> replug_due(Clock::time_point now) {
        std::optional<Clock::time_point> next;
        for (const auto& slot : slots) {
            if (!slot->replug_at) {
                continue;
            }
            // An analyzer not yet due keeps only the earliest such time, so the pacer sleeps no
            // longer than the next replug.
            if (*slot->replug_at > now) {
                next = next ? std::min(*next, *slot->replug_at) : *slot->replug_at;
                continue;
            }
            slot->replug_at.reset();
            // The old device and handler move to before, so the clients of the old node keep being
            // serviced.
            slot->before.push_back({std::move(slot->device), slot->handler});
            // Cleared so that a plug failing before it makes a new handler leaves the slot with
            // neither device nor handler, which the pacer skips.
            slot->handler = nullptr;
            // It comes back whole: the fault that unplugged it is spent.
            slot->config.faults.unplug_after_bytes.reset();
            slot->config.faults.replug_after_ms.reset();
            // A failed replug is only reported: replug_at is already reset, so it is not tried
            // again.
            if (auto plugged = plug(*slot); !plugged) {
                std::fprintf(stderr, "vexlo-emu: cannot plug %s in again: %s\n", slot->serial.c_str(),
                             plugged.error().message.c_str());
            }
        }
        return next;
    }

    // Sleeps until the earliest URB is due (or a submission changes the plan)
    // and wakes its client; it touches only the devices' counters, FIFOs and
    // client lists.
    void pace() {
        // Named so that tools and benchmarks tell the emulator's time from its host's.
        pthread_setname_np(pthread_self(), "vexlo-pacer");
        // The device's clock: its completions are due when they are due, not
        // up to the 50 us later that Linux lets a thread's timed waits slip.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        std::unique_lock lock(pacer_mutex);
        while (!pacer_stop) {
            // Cleared before unlocking, so any kick during the round is seen at the check below.
            pacer_kicked = false;
            // The lock is released while servicing, so kick() from other threads never waits out a
            // whole round.
            lock.unlock();
            const auto now = Clock::now();
            remove_unplugged(now);
            std::optional<Clock::time_point> next = replug_due(now);
            for (const auto& slot : slots) {
                // Clients of an unplugged analyzer may still close its node.
                for (const auto& gone : slot->before) {
                    if (gone.device) {
                        // Devices kept from before an unplug are serviced, but their due times do
                        // not set the sleep; the 100 ms cap brings the pacer back to them.
                        gone.device->service(now);
                    }
                }
                if (!slot->device) {
                    continue;
                }
                // service returns the device's next due time, if it has one; the earliest over all
                // devices and replugs decides the sleep.
                const auto due = slot->device->service(now);
                if (due && (!next || *due < *next)) {
                    next = due;
                }
            }
            lock.lock();
            if (pacer_stop || pacer_kicked) {
                continue;
            }
            // Come back at least this often to notice clients that went away.
            const auto latest = now + std::chrono::milliseconds(100);
            // The wait is clamped between 20 us and 100 ms: a URB due in 5 us waits 20 us, and one
            // due in 2 s waits 100 ms.
            pacer_wake.wait_until(lock, next ? std::clamp(*next, now + std::chrono::microseconds(20), latest) : latest);
        }
    }

    morvane_common::Status add_device(std::size_t index, const DeviceConfig& config) {
        // The slot lives on the heap and joins slots before its serial is checked. The reference
        // s, and the callbacks in plug that capture it, therefore stay valid as slots grows, and
        // ~Impl finds the slot even if setup fails.
        auto slot = std::make_unique<Slot>();
        Slot& s = *slot;
        slots.push_back(std::move(slot));
        s.index = index;
        s.config = config;
        s.serial = config.serial.empty() ? default_serial(config.model, index) : config.serial;
        if (!valid_serial(s.serial)) {
            return fail_with("a serial number is 1 to 126 printable ASCII characters without spaces: " + s.serial);
        }
        if (config.attach_after_ms) {
            // Plugged in later by the pacing thread, as an analyzer coming back is.
            s.replug_at = Clock::now() + std::chrono::milliseconds(*config.attach_after_ms);
            return {};
        }
        return plug(s);
    }

    // Attaches the analyzer of a slot to the testbed at the next address.
    morvane_common::Status plug(Slot& s) {
        const std::size_t index = s.index;
        const DeviceConfig& config = s.config;
        const EmulatorConfig& emulator = this->config;
        // 127 is the highest USB address.
        if (next_address > 127) {
            return fail_with("no USB address left on the bus");
        }
        s.address = next_address++;
        char devnum[4];
        // Address 5 gives devnum "005" and the node "/dev/bus/usb/001/005"; devnum holds three
        // digits and the terminator.
        std::snprintf(devnum, sizeof devnum, "%03u", s.address);
        const std::string node = std::string("/dev/bus/usb/001/") + devnum;

        DeviceSettings settings;
        settings.index = index;
        settings.config = config;
        settings.serial = s.serial;
        // The node file is created under the testbed root, where umockdev's preload sends the
        // clients' /dev paths.
        settings.node_path = root + node;
        settings.paced = emulator.paced;
        if (emulator.link_rate_mbps) {
            // For example, a rate of 40 gives 40,000,000 bytes per second.
            settings.link_bytes_per_s = *emulator.link_rate_mbps * 1e6;
        }
        settings.link_stalls = emulator.link_stalls;
        settings.stop_end = emulator.stop_end;
        settings.fifo_overflow = emulator.fifo_overflow;
        settings.run_empties_fifo = emulator.run_empties_fifo;
        settings.usbfs_memory = usbfs_memory.get();
        settings.lite_stop_after = emulator.lite_stop_after;
        settings.control_latency = emulator.control_latency;
        settings.control_jitter = emulator.control_jitter;
        settings.cancel_latency = emulator.cancel_latency;
        settings.direct_client_memory = emulator.direct_client_memory;
        settings.client_copies = client_copies.get();
        settings.on_control_span = emulator.on_control_span;
        // The first callback lets the device wake the pacer. The second marks the slot unplugged,
        // and the pacer turns that into a remove uevent on its next round.
        s.device = std::make_unique<UsbfsDevice>(settings, *log, [this] { kick(); },
                                                 [this, &s] {
                                                     s.unplugged = true;
                                                     kick();
                                                 });
        s.handler = new_usbfs_handler(*s.device);

        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), s.handler, &error)) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            return fail_with("cannot attach the usbfs handler to " + node + ": " + message);
        }

        // Index 0 gives name "1-1" and devpath "1" (c_str() + 2 skips "1-"). Address 2 gives minor
        // 1 and dev "189:1", since on bus 1 a usb_device's minor is its address minus one.
        const std::string name = "1-" + std::to_string(index + 1);
        const std::string minor = std::to_string(s.address - 1);
        const std::string pid = hex4(product_id(config.model));
        const std::string vid = hex4(VEXLO_USB_VID);
        const std::string devnum_text = std::to_string(s.address);
        const std::string majmin = "189:" + minor;
        // sysfs text attributes end with a newline, which readers strip.
        const std::string manufacturer = std::string(VEXLO_MANUFACTURER) + "\n";
        const std::string product_line = std::string(product_name(config.model)) + "\n";
        const std::string serial_line = s.serial + "\n";
        const char* product = product_name(config.model);
        // Key and value pairs ended by nullptr. The c_str pointers come from locals that outlive
        // the call to umockdev_testbed_add_devicev.
        const std::vector<const char*> attributes = {
            "busnum", "1", "devnum", devnum_text.c_str(), "devpath", name.c_str() + 2, "speed",
            speed_mbps(config.model), "bConfigurationValue", "1", "bNumConfigurations", "1", "bNumInterfaces",
            " 1", "bDeviceClass", "00", "bcdDevice", "0100", "idVendor", vid.c_str(), "idProduct", pid.c_str(),
            "manufacturer", manufacturer.c_str(), "product", product_line.c_str(), "serial", serial_line.c_str(), "maxchild", "0",
            "version", config.model == Model::Pro ? " 3.20" : " 2.00", "dev", majmin.c_str(), nullptr};
        // PRODUCT is vendor/product/bcdDevice, the last matching the "0100" attribute with its
        // leading zero dropped.
        const std::string product_property = vid + "/" + pid + "/100";
        const std::vector<const char*> properties = {
            "DEVNAME", node.c_str(), "DEVTYPE", "usb_device", "DRIVER", "usb", "BUSNUM", "001", "DEVNUM", devnum,
            "MAJOR", "189", "MINOR", minor.c_str(), "PRODUCT", product_property.c_str(), "TYPE", "0/0/0",
            "ID_VENDOR", VEXLO_MANUFACTURER, "ID_VENDOR_ID", vid.c_str(), "ID_MODEL", product, "ID_MODEL_ID",
            pid.c_str(), "ID_SERIAL_SHORT", s.serial.c_str(), nullptr};
        char* syspath = umockdev_testbed_add_devicev(testbed, "usb", name.c_str(), nullptr,
                                                     const_cast<gchar**>(attributes.data()),
                                                     const_cast<gchar**>(properties.data()));
        if (syspath == nullptr) {
            return fail_with("cannot add " + name + " to the testbed");
        }
        s.syspath = syspath;
        g_free(syspath);
        // The sysfs descriptors attribute is the device descriptor followed directly by the
        // configuration descriptor.
        std::vector<std::uint8_t> descriptors = device_descriptor(config.model);
        const std::vector<std::uint8_t> configuration = config_descriptor(config.model);
        descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
        umockdev_testbed_set_attribute_binary(testbed, s.syspath.c_str(), "descriptors", descriptors.data(),
                                              static_cast<gint>(descriptors.size()));
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(settings.node_path).parent_path(), ec);
        if (auto created = s.device->create_node(); !created) {
            return created;
        }
        // Announced again now that its descriptors and node exist: a client
        // watching the bus reads them as soon as the device appears.
        umockdev_testbed_uevent(testbed, s.syspath.c_str(), "add");
        return {};
    }
};

// Every check runs before the emulator is claimed, so a rejected configuration leaves the process
// free to try again. A failure after the claim releases it through ~Impl when impl goes out of
// scope.
morvane_common::Result<std::unique_ptr<Emulator>> Emulator::start(const EmulatorConfig& config) {
    if (!preload_active()) {
        return fail_with("the emulated analyzers need umockdev's preload: run under umockdev-wrapper");
    }
    if (config.devices.empty()) {
        return fail_with("no analyzer to emulate");
    }
    if (config.devices.size() > 126) {
        return fail_with("at most 126 analyzers fit on one bus");
    }
    // The negated comparison also rejects a NaN rate.
    if (config.link_rate_mbps && !(*config.link_rate_mbps > 0)) {
        return fail_with("the link rate must be above 0 MB/s");
    }
    if (config.lite_stop_after && config.lite_stop_after->count() < 0) {
        return fail_with("the Lite's stop delay cannot be negative");
    }
    if (config.control_latency.count() < 0) {
        return fail_with("the control latency cannot be negative");
    }
    // Written as a negated range test so that NaN fails it too.
    if (!(config.control_jitter >= 0 && config.control_jitter <= 1)) {
        return fail_with("the control jitter is a share of the control latency, from 0 to 1");
    }
    if (config.cancel_latency.count() < 0) {
        return fail_with("the cancel latency cannot be negative");
    }
    if (emulator_exists.exchange(true)) {
        return fail_with("an emulator already runs in this process");
    }
    auto impl = std::make_unique<Impl>();
    impl->log = std::make_unique<TransferLog>(config.keep_log, config.log_path);
    if (!impl->log->file_ok()) {
        return fail_with("cannot open the transfer log " + config.log_path);
    }
    impl->config = config;
    impl->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl->testbed);
    impl->root = root;
    g_free(root);
    impl->usbfs_memory = std::make_unique<UsbfsMemory>(config.usbfs_limit);
    impl->client_copies = std::make_unique<ClientCopies>(impl->root);
    // The usbfs memory limit is published under the testbed's sys directory before any device is
    // plugged.
    if (auto published = impl->usbfs_memory->publish(impl->root + "/sys"); !published) {
        return fail_with(published.error().message);
    }
    for (std::size_t i = 0; i < config.devices.size(); ++i) {
        if (auto added = impl->add_device(i, config.devices[i]); !added) {
            return fail_with(added.error().message);
        }
    }
    // The raw pointer stays valid for the thread's lifetime: moving impl into Emulator keeps the
    // same Impl object, and ~Impl joins the thread before its members go.
    Impl* raw = impl.get();
    impl->pacer = std::thread([raw] { raw->pace(); });
    return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Emulator::~Emulator() = default;

std::size_t Emulator::device_count() const {
    return impl_->slots.size();
}

std::string Emulator::serial(std::size_t device) const {
    // at throws std::out_of_range for an index at or beyond device_count().
    return impl_->slots.at(device)->serial;
}

std::uint8_t Emulator::device_address(std::size_t device) const {
    // The address of the slot's latest plug, which changes with each replug.
    return impl_->slots.at(device)->address;
}

std::string Emulator::root_dir() const {
    return impl_->root;
}

std::vector<LogEntry> Emulator::transfer_log() const {
    return impl_->log->entries();
}

Activity Emulator::activity() const {
    Activity total;
    // Only current devices are summed, and only their control transfers and dropped bytes; devices
    // kept from before an unplug are not counted.
    for (const auto& slot : impl_->slots) {
        const Activity one = slot->device->activity();
        total.control_transfers += one.control_transfers;
        total.bytes_dropped += one.bytes_dropped;
    }
    return total;
}

void Emulator::clear_transfer_log() {
    impl_->log->clear();
}

void Emulator::set_aux_ready_after_reads(std::size_t device, unsigned reads) {
    // Forwarded to the slot's current device; at checks the index.
    impl_->slots.at(device)->device->set_ready_after_reads(reads);
}

void Emulator::set_base_clocks(std::size_t device, std::uint16_t clock0_mhz, std::uint16_t clock1_mhz) {
    impl_->slots.at(device)->device->set_base_clocks(clock0_mhz, clock1_mhz);
}

void Emulator::purge_clients() {
    // Purges the clients of each slot's current device only.
    for (const auto& slot : impl_->slots) {
        slot->device->purge_clients();
    }
}

}  // namespace vexlo_emu
