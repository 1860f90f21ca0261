/*
 * Emulates the usbfs node of one analyzer. It answers the usbfs ioctls that umockdev forwards from
 * client processes, runs control transfers through a latency-modelled pipe and bulk reads through
 * a paced endpoint, and hands completed URBs back on reap. Each submitted URB is owned by its
 * client's state until reaped. Due control transfers wait in due_controls_ and due cancels in
 * due_cancels_, and work_off_due completes them in time order whenever a call reaches the device.
 * service() drops vanished clients, catches up with the clock and returns the next time anything
 * is due. The wake node is ready while any client has a completed URB.
 */
#include "usbfs_device.h"

#include <linux/usb/ch9.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "descriptors.h"
#include "vexlo_emu/device_limits.h"
#include "lite_model.h"
#include "pro_model.h"
#include "vexlo_usb_ids.h"

namespace vexlo_emu {
namespace {

// The log's line of a control transfer, as it completed.
LogEntry control_entry(std::size_t device, const SetupPacket& setup, std::vector<std::uint8_t> data, int status) {
    return {.device = device,
            .kind = LogEntry::Kind::Control,
            .in = setup.in(),
            .request_type = setup.request_type,
            .request = setup.request,
            .value = setup.value,
            .index = setup.index,
            .data = std::move(data),
            .status = status};
}

// Copied verbatim into the client's word for USBDEVFS_GET_CAPABILITIES.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// A control transfer's buffer starts with the eight-byte setup packet, so replies go after it and
// shorter buffers are refused.
constexpr std::size_t kSetupBytes = 8;
// wMaxPacketSize of the bulk endpoint: SuperSpeed for the Pro, high speed for the Lite.
constexpr std::uint32_t kProPacketBytes = 1024;
constexpr std::uint32_t kLitePacketBytes = 512;
// The jitter of control transfers repeats from run to run, differing between analyzers.
constexpr std::uint64_t kJitterSeed = 0x5EED'0000;

// Paced, the link is no faster than the wire; unpaced, only a rate asked for caps it.
double link_rate(const DeviceSettings& s) {
    if (!s.paced) {
        return s.link_bytes_per_s.value_or(0);
    }
    const bool pro = s.config.model == Model::Pro;
    // Paced, the rate asked for (or else the model's link rate) is capped at the wire rate, so a
    // request above the wire rate yields the wire rate.
    return std::min(s.link_bytes_per_s.value_or(pro ? kProLinkBytesPerS : kLiteLinkBytesPerS),
                    pro ? kProWireBytesPerS : kLiteWireBytesPerS);
}

BulkEndpoint::Settings endpoint_settings(const DeviceSettings& s) {
    BulkEndpoint::Settings e;
    const bool pro = s.config.model == Model::Pro;
    e.fifo_bytes = pro ? kProFifoBytes : kLiteFifoBytes;
    e.packet_bytes = pro ? kProPacketBytes : kLitePacketBytes;
    e.paced = s.paced;
    e.link_bytes_per_s = link_rate(s);
    if (s.link_stalls) {
        // Each analyzer its own stalls, the same in every run.
        e.stall_seed = s.index + 1;
    }
    e.stop_end = s.stop_end;
    e.overflow = s.fifo_overflow;
    e.run_empties_fifo = s.run_empties_fifo;
    if (!pro) {
        // Only the Lite gets an idle stop: after the given delay when lite_stop_after is set,
        // otherwise once its FIFO fills.
        e.idle_stop = s.lite_stop_after ? BulkEndpoint::IdleStop::AfterDelay : BulkEndpoint::IdleStop::FifoFull;
        e.idle_stop_delay = s.lite_stop_after.value_or(Clock::duration{});
    }
    e.stall_after_bytes = s.config.faults.stall_after_bytes;
    e.unplug_after_bytes = s.config.faults.unplug_after_bytes;
    return e;
}

ControlPipe::Settings pipe_settings(const DeviceSettings& s) {
    const bool pro = s.config.model == Model::Pro;
    // Each analyzer's seed is kJitterSeed plus its index, so analyzer 1's seed is kJitterSeed + 1.
    return {.mean = s.control_latency,
            .jitter = s.control_jitter,
            .least = pro ? Clock::duration(kProLeastControlLatency) : Clock::duration(kLiteLeastControlLatency),
            .seed = kJitterSeed + s.index};
}

}  // namespace

UsbfsDevice::UsbfsDevice(DeviceSettings settings, TransferLog& log, std::function<void()> kick_pacer,
                         std::function<void()> on_unplug)
    : settings_(std::move(settings)),
      log_(log),
      kick_pacer_(std::move(kick_pacer)),
      on_unplug_(std::move(on_unplug)),
      endpoint_(endpoint_settings(settings_), [this](BulkUrb& urb) { bulk_completed(urb); },
                [this] {
                    // gone_ is set before on_unplug_ runs, so the owner is told only after the
                    // device already refuses new requests.
                    gone_ = true;
                    on_unplug_();
                }),
      control_pipe_(pipe_settings(settings_)) {
    // Only the Pro sets pro_, so the clock and readiness setters below do nothing for a Lite.
    if (settings_.config.model == Model::Pro) {
        auto pro = std::make_unique<ProModel>(endpoint_, settings_.config.signal, settings_.config.faults);
        pro->set_ready_after_reads(settings_.config.aux_ready_after_reads);
        pro->set_base_clocks(settings_.config.base_clocks_mhz[0], settings_.config.base_clocks_mhz[1]);
        pro_ = pro.get();
        model_ = std::move(pro);
    } else {
        model_ = std::make_unique<LiteModel>(endpoint_, settings_.config.signal);
    }
}

UsbfsDevice::~UsbfsDevice() {
    // Dropping every client releases the memory their URBs were charged and drops each client's
    // reference.
    purge_clients();
}

morvane_common::Status UsbfsDevice::create_node() {
    std::lock_guard lock(mutex_);
    return wake_.create(settings_.node_path);
}

Activity UsbfsDevice::activity() const {
    // The counter is read with a relaxed load, without the lock; it feeds no decision here.
    return {.control_transfers = control_transfers_.load(std::memory_order_relaxed),
            .bytes_dropped = endpoint_.dropped_bytes()};
}

void UsbfsDevice::set_ready_after_reads(unsigned reads) {
    std::lock_guard lock(mutex_);
    if (pro_ != nullptr) {
        pro_->set_ready_after_reads(reads);
    }
}

void UsbfsDevice::set_base_clocks(std::uint16_t clock0_mhz, std::uint16_t clock1_mhz) {
    std::lock_guard lock(mutex_);
    if (pro_ != nullptr) {
        pro_->set_base_clocks(clock0_mhz, clock1_mhz);
    }
}

void UsbfsDevice::client_connected(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    state_of(client);
}

UsbfsDevice::ClientState& UsbfsDevice::state_of(UMockdevIoctlClient* client) {
    // try_emplace adds a default state only for a new client, and the reference taken then is
    // dropped in drop_client, so each tracked client holds exactly one.
    const auto [it, added] = clients_.try_emplace(client);
    if (added) {
        g_object_ref(client);
    }
    return it->second;
}

ClientMemory UsbfsDevice::memory_of(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    // A copy of the memory handle is returned so the caller can use it after the lock is released.
    return state_of(client).memory;
}

// Once per client, at its first submission: from then on its requests reach
// its memory directly.
void UsbfsDevice::identify(UMockdevIoctlClient* client, std::uint64_t urb_address, const usbdevfs_urb& urb) {
    ClientMemory memory;
    std::shared_ptr<ReapMailbox> mailbox;
    // The memory is identified outside the lock, from the URB address and contents umockdev
    // already read. A mailbox is looked up only for direct memory with client copies configured.
    if (settings_.direct_client_memory) {
        memory.identify(settings_.node_path, urb_address, &urb, sizeof urb);
        if (settings_.client_copies != nullptr) {
            mailbox = settings_.client_copies->mailbox_of(memory);
        }
    } else {
        memory.keep_to_umockdev();
    }
    std::lock_guard lock(mutex_);
    // The first identification sticks: a client already identified by a concurrent submission, or
    // dropped meanwhile, is left as it is.
    if (const auto it = clients_.find(client); it != clients_.end() && !it->second.memory.identified()) {
        it->second.memory = memory;
        it->second.mailbox = std::move(mailbox);
    }
}

// As when a process closes its usbfs descriptor: its URBs are forgotten
// without completion and its claim is released.
void UsbfsDevice::drop_client(UMockdevIoctlClient* client) {
    // Called with the mutex held, from purge_clients and service.
    const auto it = clients_.find(client);
    if (it == clients_.end()) {
        return;
    }
    const auto now = Clock::now();
    // Its pending requests never reach the device.
    std::erase_if(due_controls_, [&](const DueControl& due) { return due.urb->client == client; });
    std::erase_if(due_cancels_, [&](const DueCancel& due) { return due.urb->client == client; });
    work_off_due(now);
    // Bulk URBs leave the endpoint, and every URB's charged bytes go back to the usbfs memory
    // pool, since no reap will release them.
    for (const auto& urb : it->second.urbs) {
        if (!urb->control) {
            endpoint_.remove(*urb, now);
        }
        settings_.usbfs_memory->release(urb->charged);
    }
    if (interface_owner_ == client) {
        interface_owner_ = nullptr;
    }
    clients_.erase(it);
    // The state, and with it the URBs, is erased before the reference taken in state_of is
    // dropped.
    g_object_unref(client);
    update_wake();
}

void UsbfsDevice::purge_clients() {
    std::lock_guard lock(mutex_);
    while (!clients_.empty()) {
        drop_client(clients_.begin()->first);
    }
}

std::optional<Clock::time_point> UsbfsDevice::service(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // umockdev signals no vanished client: a closed connection is found by looking.
    std::vector<UMockdevIoctlClient*> vanished;
    // Vanished clients are collected first because drop_client erases from clients_, which would
    // break this loop.
    for (const auto& [client, state] : clients_) {
        if (!umockdev_ioctl_client_get_connected(client)) {
            vanished.push_back(client);
        }
    }
    for (UMockdevIoctlClient* client : vanished) {
        drop_client(client);
    }
    catch_up(now);
    update_wake();
    auto next = endpoint_.next_event();
    // The next wake-up is the earliest of the endpoint's next event and the heads of both due
    // queues: endpoint at 5 ms and a control at 3 ms give 3 ms.
    for (const auto due : {due_controls_.empty() ? std::nullopt : std::optional(due_controls_.front().at),
                           due_cancels_.empty() ? std::nullopt : std::optional(due_cancels_.front().at)}) {
        if (due && (!next || *due < *next)) {
            next = due;
        }
    }
    return next;
}

void UsbfsDevice::catch_up(Clock::time_point now) {
    // Controls and cancels due up to now are settled before the endpoint advances.
    work_off_due(now);
    endpoint_.advance(now);
    // The endpoint may have unplugged the device on the way.
    work_off_due(now);
}

void UsbfsDevice::work_off_due(Clock::time_point now) {
    for (;;) {
        // Once the device is gone, every queued control completes at once, whatever its time, with
        // ENODEV.
        const bool control = !due_controls_.empty() && (gone_ || due_controls_.front().at <= now);
        const bool cancel = !due_cancels_.empty() && due_cancels_.front().at <= now;
        // When both are due, the earlier goes first and a tie favours the control: a control at 10
        // and a cancel at 8 runs the cancel first.
        if (control && (!cancel || due_controls_.front().at <= due_cancels_.front().at)) {
            DueControl due = std::move(due_controls_.front());
            due_controls_.pop_front();
            act(due, now);
        } else if (cancel) {
            Urb* urb = due_cancels_.front().urb;
            // The cancel's own due time, not now, goes to the endpoint, so the URB is removed as
            // of when the cancel took effect.
            const auto at = due_cancels_.front().at;
            due_cancels_.pop_front();
            give_back_cancelled(*urb, at);
        } else {
            return;
        }
    }
}

// The request reaches the device at its transfer's completion, and the
// device answers it as it is then.
void UsbfsDevice::act(DueControl& due, Clock::time_point now) {
    Urb& urb = *due.urb;
    const SetupPacket& setup = due.setup;
    std::optional<std::vector<std::uint8_t>> reply;
    if (gone_) {
        urb.status = -ENODEV;
    } else {
        reply = control(due, due.at);
        urb.status = reply ? 0 : -EPIPE;
    }
    if (reply && setup.in()) {
        // An IN reply is cut to wLength: a 64-byte reply to an 18-byte request gives back 18
        // bytes, and control_actual becomes 18.
        reply->resize(std::min<std::size_t>(reply->size(), setup.length));
        urb.control_actual = static_cast<int>(reply->size());
        urb.control_in = std::move(*reply);
    } else if (reply) {
        // An accepted OUT transfer reports its whole wLength as sent.
        urb.control_actual = setup.length;
    }
    log_.add(control_entry(settings_.index, setup,
                           setup.in() ? urb.control_in : (reply ? std::move(due.out) : std::vector<std::uint8_t>{}),
                           urb.status));
    if (settings_.on_control_span) {
        // From submission to completion: the latency, the wait behind earlier
        // transfers, and however late this thread came to it.
        settings_.on_control_span(due.submitted, now);
    }
    urb.completed = true;
    // Queued for reaping in completion order.
    state_of(urb.client).completed.push_back(&urb);
}

void UsbfsDevice::give_back_cancelled(Urb& urb, Clock::time_point at) {
    // One that completed meanwhile has come back as it completed.
    if (urb.completed || !endpoint_.remove(urb, at)) {
        return;
    }
    // -ENOENT is the status usbfs reports for a URB that was unlinked by discard.
    urb.status = -ENOENT;
    bulk_completed(urb);
}

void UsbfsDevice::update_wake() {
    // Readiness covers every client, not only the caller, since the node is shared.
    const bool any = std::ranges::any_of(clients_, [](const auto& entry) { return !entry.second.completed.empty(); });
    wake_.set_ready(any);
}

void UsbfsDevice::handle_ioctl(UMockdevIoctlClient* client) {
    Outcome outcome{-1, EIO};
    try {
        // Each exception becomes an error result, so the ioctl is always completed once.
        outcome = dispatch(client);
    } catch (const std::bad_alloc&) {
        outcome = {-1, ENOMEM};
    } catch (...) {
        outcome = {-1, EIO};
    }
    umockdev_ioctl_client_complete(client, outcome.result, outcome.error);
}

UsbfsDevice::Outcome UsbfsDevice::dispatch(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    {
        std::lock_guard lock(mutex_);
        state_of(client);
        // A gone device still reaps and discards, so clients can collect URBs that completed or
        // were cancelled before the unplug.
        if (gone_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_DISCARDURB) {
            return {-1, ENODEV};
        }
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto caps = resolve(arg, 0, sizeof(std::uint32_t));
        if (caps == nullptr) {
            return {-1, EFAULT};
        }
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        return {0, 0};
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        return claim(client, arg, true);
    case USBDEVFS_RELEASEINTERFACE:
        return claim(client, arg, false);
    case USBDEVFS_SUBMITURB:
        return submit(client, arg);
    case USBDEVFS_REAPURBNDELAY:
        return reap(client, arg);
    case USBDEVFS_DISCARDURB:
        return discard(client, pointer_at(arg));
    case USBDEVFS_CLEAR_HALT: {
        auto ep = resolve(arg, 0, sizeof(unsigned));
        if (ep == nullptr) {
            return {-1, EFAULT};
        }
        unsigned address = 0;
        std::memcpy(&address, ep->data, sizeof address);
        // Address 0, the control endpoint, is accepted and changes nothing; any endpoint other
        // than the bulk IN one is ENOENT.
        if (address != VEXLO_BULK_IN_EP && address != 0) {
            return {-1, ENOENT};
        }
        std::lock_guard lock(mutex_);
        if (address == VEXLO_BULK_IN_EP) {
            endpoint_.clear_halt();
        }
        return {0, 0};
    }
    case USBDEVFS_SETINTERFACE: {
        auto set = resolve(arg, 0, sizeof(usbdevfs_setinterface));
        if (set == nullptr) {
            return {-1, EFAULT};
        }
        const auto* s = reinterpret_cast<const usbdevfs_setinterface*>(set->data);
        // Only interface VEXLO_USB_INTERFACE with alternate setting 0 is accepted.
        return s->interface == VEXLO_USB_INTERFACE && s->altsetting == 0 ? Outcome{0, 0} : Outcome{-1, EINVAL};
    }
    case USBDEVFS_SETCONFIGURATION: {
        auto value = resolve(arg, 0, sizeof(int));
        if (value == nullptr) {
            return {-1, EFAULT};
        }
        int configuration = 0;
        std::memcpy(&configuration, value->data, sizeof configuration);
        // Configuration 1 is the only one accepted.
        return configuration == 1 ? Outcome{0, 0} : Outcome{-1, EINVAL};
    }
    case USBDEVFS_RESET:
        return {0, 0};
    case USBDEVFS_GET_SPEED:
        // The speed is the ioctl's result, not written through the argument.
        return {settings_.config.model == Model::Pro ? USB_SPEED_SUPER : USB_SPEED_HIGH, 0};
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        return {-1, ENODATA};
    default:
        return {-1, ENOTTY};
    }
}

// A client claiming an interface held by another gets EBUSY, a repeat claim by the owner succeeds,
// and a release by anyone but the owner is EINVAL.
UsbfsDevice::Outcome UsbfsDevice::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim) {
    auto number = resolve(arg, 0, sizeof(unsigned));
    if (number == nullptr) {
        return {-1, EFAULT};
    }
    unsigned interface = 0;
    std::memcpy(&interface, number->data, sizeof interface);
    if (interface != VEXLO_USB_INTERFACE) {
        return {-1, ENOENT};
    }
    std::lock_guard lock(mutex_);
    if (claim) {
        if (interface_owner_ != nullptr && interface_owner_ != client) {
            return {-1, EBUSY};
        }
        interface_owner_ = client;
        return {0, 0};
    }
    if (interface_owner_ != client) {
        return {-1, EINVAL};
    }
    interface_owner_ = nullptr;
    return {0, 0};
}

UsbfsDevice::Outcome UsbfsDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Direct memory is tried first; Unavailable falls through to umockdev's copies of the same
    // submission.
    const ClientMemory memory = memory_of(client);
    if (memory.direct()) {
        SubmissionReader direct(memory, arg);
        if (const auto outcome = submit_from(client, direct)) {
            return *outcome;
        }
    }
    SubmissionReader through_umockdev(arg);
    const auto outcome = submit_from(client, through_umockdev);
    // A client not yet identified is identified from the URB umockdev read, so its later
    // submissions can go direct.
    if (const usbdevfs_urb* urb = through_umockdev.read_urb(); urb != nullptr && !memory.identified()) {
        identify(client, through_umockdev.urb_address(), *urb);
    }
    return outcome.value_or(Outcome{-1, EFAULT});
}

std::optional<UsbfsDevice::Outcome> UsbfsDevice::submit_from(UMockdevIoctlClient* client, SubmissionReader& reader) {
    usbdevfs_urb urb{};
    switch (reader.urb(urb)) {
    case ClientMemory::Access::Done:
        break;
    case ClientMemory::Access::Fault:
        return Outcome{-1, EFAULT};
    case ClientMemory::Access::Unavailable:
        return std::nullopt;
    }
    // A negative buffer_length is refused before it can become a huge size_t.
    if (urb.buffer_length < 0) {
        return Outcome{-1, EINVAL};
    }
    switch (urb.type) {
    case USBDEVFS_URB_TYPE_CONTROL:
        return submit_control(client, reader, urb);
    case USBDEVFS_URB_TYPE_BULK:
        return submit_bulk(client, reader.urb_address(), urb);
    default:
        return Outcome{-1, EINVAL};
    }
}

std::optional<UsbfsDevice::Outcome> UsbfsDevice::submit_control(UMockdevIoctlClient* client, SubmissionReader& reader,
                                                                const usbdevfs_urb& urb) {
    // A control URB must target endpoint 0 and hold at least the setup packet.
    if (urb.endpoint != 0 || static_cast<std::size_t>(urb.buffer_length) < kSetupBytes) {
        return Outcome{-1, EINVAL};
    }
    const std::size_t buffer_length = urb.buffer_length;
    // As the kernel copies them: the setup packet, then an OUT transfer's data.
    std::array<std::uint8_t, kSetupBytes> raw{};
    std::vector<std::uint8_t> out;
    auto access = reader.buffer(0, raw);
    // Setup fields are little-endian: raw[2] = 0x12 and raw[3] = 0x34 give wValue 0x3412.
    const SetupPacket setup{raw[0], raw[1], static_cast<std::uint16_t>(raw[2] | (raw[3] << 8)),
                            static_cast<std::uint16_t>(raw[4] | (raw[5] << 8)),
                            static_cast<std::uint16_t>(raw[6] | (raw[7] << 8))};
    if (access == ClientMemory::Access::Done) {
        // wLength must fit after the setup packet: a 64-byte buffer allows at most 56.
        if (setup.length > buffer_length - kSetupBytes) {
            return Outcome{-1, EINVAL};
        }
        if (!setup.in()) {
            out.resize(setup.length);
            access = reader.buffer(kSetupBytes, out);
        }
    }
    if (access == ClientMemory::Access::Unavailable) {
        return std::nullopt;
    }
    if (access == ClientMemory::Access::Fault) {
        return Outcome{-1, EFAULT};
    }

    // The buffer is charged before the lock is taken, and the refusal path below releases it
    // again.
    if (!settings_.usbfs_memory->charge(buffer_length)) {
        return Outcome{-1, ENOMEM};
    }
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (submission_refused(0)) {
        settings_.usbfs_memory->release(buffer_length);
        log_.add(control_entry(settings_.index, setup, {}, -EIO));
        return Outcome{-1, EIO};
    }
    auto entry = std::make_unique<Urb>();
    entry->client = client;
    entry->address = reader.urb_address();
    entry->buffer_address = reinterpret_cast<std::uint64_t>(urb.buffer);
    entry->control = true;
    entry->charged = buffer_length;
    // Counted as they reach the pipe, which takes them in this order.
    const bool vendor = (setup.request_type & USB_TYPE_MASK) == USB_TYPE_VENDOR;
    // Vendor requests are counted per wValue; the count picks the configured delay here and is
    // kept in the entry for the fault check when it is acted on.
    const unsigned nth = vendor ? ++vendor_requests_at_[setup.value] : 0;
    const Clock::duration held_up = vendor ? settings_.config.faults.control_delay(setup.value, nth) : Clock::duration{};
    // The pipe sets when the request is due from now, the hold-up and what it already has queued.
    due_controls_.push_back({control_pipe_.schedule(now, held_up), now, entry.get(), setup, std::move(out), nth});
    control_transfers_.fetch_add(1, std::memory_order_relaxed);
    state_of(client).urbs.push_back(std::move(entry));
    // Earlier transfers may already be due, so the queue is worked off before returning.
    work_off_due(now);
    update_wake();
    kick_pacer_();
    return Outcome{0, 0};
}

// As the host controller refuses a URB the kernel submits to it, after
// usbfs has taken it in.
bool UsbfsDevice::submission_refused(std::uint8_t endpoint) {
    // Submissions are counted per endpoint, from 1, and the fault settings decide from that count
    // whether this one is refused.
    return settings_.config.faults.submit_refused(endpoint, ++submissions_on_[endpoint]);
}

std::optional<std::vector<std::uint8_t>> UsbfsDevice::control(const DueControl& due, Clock::time_point now) {
    const SetupPacket& setup = due.setup;
    if ((setup.request_type & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
        return standard_request(setup);
    }
    // Class and other request types, and vendor requests a configured fault fails, answer with no
    // reply, which act() turns into -EPIPE.
    if ((setup.request_type & USB_TYPE_MASK) != USB_TYPE_VENDOR ||
        settings_.config.faults.control_fails(setup.value, due.nth_at_address)) {
        return std::nullopt;
    }
    return model_->vendor_request(setup, due.out, now);
}

std::optional<std::vector<std::uint8_t>> UsbfsDevice::standard_request(const SetupPacket& setup) {
    const Model model = settings_.config.model;
    // wValue holds the descriptor type in its high byte and the index in its low byte: 0x0302 asks
    // for string descriptor 2.
    if (setup.request_type == (USB_DIR_IN | USB_RECIP_DEVICE) && setup.request == USB_REQ_GET_DESCRIPTOR) {
        const std::uint8_t type = setup.value >> 8;
        const std::uint8_t index = setup.value & 0xFF;
        if (type == USB_DT_DEVICE) {
            return device_descriptor(model);
        }
        if (type == USB_DT_CONFIG && index == 0) {
            return config_descriptor(model);
        }
        if (type == USB_DT_STRING) {
            return string_descriptor(index, model, settings_.serial);
        }
        return std::nullopt;
    }
    if (setup.request_type == (USB_DIR_IN | USB_RECIP_DEVICE) && setup.request == USB_REQ_GET_STATUS) {
        return std::vector<std::uint8_t>{0, 0};
    }
    if (setup.request_type == (USB_DIR_IN | USB_RECIP_DEVICE) && setup.request == USB_REQ_GET_CONFIGURATION) {
        return std::vector<std::uint8_t>{1};
    }
    // SET_CONFIGURATION to 1 succeeds with no data; any other value stalls.
    if (setup.request_type == USB_RECIP_DEVICE && setup.request == USB_REQ_SET_CONFIGURATION && setup.value == 1) {
        return std::vector<std::uint8_t>{};
    }
    return std::nullopt;
}

UsbfsDevice::Outcome UsbfsDevice::submit_bulk(UMockdevIoctlClient* client, std::uint64_t address,
                                              const usbdevfs_urb& urb) {
    if (urb.endpoint != VEXLO_BULK_IN_EP) {
        return {-1, ENOENT};
    }
    std::lock_guard lock(mutex_);
    // usbfs claims the interface on the first transfer if nobody holds it.
    if (interface_owner_ != nullptr && interface_owner_ != client) {
        return {-1, EBUSY};
    }
    if (!settings_.usbfs_memory->charge(urb.buffer_length)) {
        return {-1, ENOMEM};
    }
    // The client takes the interface once its buffer is charged, and keeps it even when the
    // submission is then refused.
    interface_owner_ = client;
    if (submission_refused(VEXLO_BULK_IN_EP)) {
        settings_.usbfs_memory->release(urb.buffer_length);
        log_.add({.device = settings_.index, .kind = LogEntry::Kind::Bulk, .in = true, .data = {}, .size = 0, .status = -EIO});
        return {-1, EIO};
    }
    auto entry = std::make_unique<Urb>();
    entry->charged = static_cast<std::uint64_t>(urb.buffer_length);
    entry->client = client;
    entry->address = address;
    entry->length = static_cast<std::uint32_t>(urb.buffer_length);
    entry->buffer_address = reinterpret_cast<std::uint64_t>(urb.buffer);
    // A reference is taken before the unique_ptr moves into the client's list; the endpoint works
    // on the URB in place.
    Urb& placed = *entry;
    state_of(client).urbs.push_back(std::move(entry));
    const auto now = Clock::now();
    work_off_due(now);
    endpoint_.submit(placed, now);
    update_wake();
    kick_pacer_();
    return {0, 0};
}

void UsbfsDevice::bulk_completed(BulkUrb& bulk) {
    // Each BulkUrb this class hands the endpoint is part of a Urb, so the cast holds.
    auto& urb = static_cast<Urb&>(bulk);
    urb.completed = true;
    state_of(urb.client).completed.push_back(&urb);
    // The log gets the bytes filled, not the buffer's size.
    log_.add({.device = settings_.index, .kind = LogEntry::Kind::Bulk, .in = true, .data = {}, .size = urb.filled, .status = urb.status});
}

// As the kernel's unlink: answered at once, while the URB comes back only
// after the cancel latency, receiving data until then; one that completes
// meanwhile comes back completed.
UsbfsDevice::Outcome UsbfsDevice::discard(UMockdevIoctlClient* client, std::uint64_t address) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Catching up first means a URB that has completed by now is refused as completed rather than
    // cancelled.
    catch_up(now);
    ClientState& state = state_of(client);
    const auto it = std::ranges::find_if(state.urbs, [&](const auto& u) { return u->address == address; });
    // Only a pending bulk URB of this client can be discarded; an unknown address, a control
    // transfer or a completed URB gives EINVAL.
    if (it == state.urbs.end() || (*it)->control || (*it)->completed) {
        update_wake();
        return {-1, EINVAL};
    }
    Urb& urb = **it;
    // A second discard of the same URB succeeds without queueing another cancel.
    if (!urb.cancelling) {
        urb.cancelling = true;
        // The URB keeps receiving data until now plus cancel_latency, when give_back_cancelled
        // takes it out of the endpoint.
        due_cancels_.push_back({now + settings_.cancel_latency, &urb});
        work_off_due(now);
        kick_pacer_();
    }
    update_wake();
    return {0, 0};
}

UsbfsDevice::Outcome UsbfsDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::unique_ptr<Urb> urb;
    ClientMemory memory;
    std::shared_ptr<ReapMailbox> mailbox;
    {
        std::lock_guard lock(mutex_);
        catch_up(Clock::now());
        ClientState& state = state_of(client);
        if (state.completed.empty()) {
            update_wake();
            // With nothing to reap: ENODEV once the device is gone, otherwise EAGAIN.
            return {-1, gone_ ? ENODEV : EAGAIN};
        }
        Urb* done = state.completed.front();
        state.completed.pop_front();
        // A URB in completed is always still in urbs, since both are erased together only in
        // drop_client or here.
        const auto it = std::ranges::find_if(state.urbs, [&](const auto& u) { return u.get() == done; });
        urb = std::move(*it);
        state.urbs.erase(it);
        // A cancel still under way has nothing left to give back.
        std::erase_if(due_cancels_, [&](const DueCancel& due) { return due.urb == done; });
        // Reaping, not cancelling, gives the URB's memory back.
        settings_.usbfs_memory->release(urb->charged);
        memory = state.memory;
        mailbox = state.mailbox;
        update_wake();
        // Only a read's data keeps the bulk endpoint busy; a control
        // transfer's completion is nothing to it.
        if (!urb->control) {
            // This call and end_host_request after the direct handback bracket the time this reap
            // spends giving bulk data back.
            endpoint_.begin_host_request();
        }
    }
    // The reaped URB now belongs to this call alone; it goes back to the client without the lock.
    ReapedUrb reaped;
    reaped.address = urb->address;
    reaped.buffer_address = urb->buffer_address;
    reaped.status = urb->status;
    // For bulk, actual_length is the bytes filled; for control, what act() recorded.
    reaped.actual_length = urb->control ? urb->control_actual : static_cast<int>(urb->filled);
    if (urb->control) {
        reaped.data_offset = kSetupBytes;
        reaped.bytes = urb->control_in;
        reaped.data_length = urb->control_in.size();
    } else {
        reaped.segments = urb->segments;
        reaped.data_length = urb->filled;
    }
    // A process that copies for itself takes the bulk data from the mailbox
    // in its reaping thread, as it would from the kernel.
    const bool client_may_copy = mailbox != nullptr && !urb->control && reaped.data_length > 0;
    // The mailbox may decline; then hand_back writes all the data itself.
    const auto posted = client_may_copy ? mailbox->post(reaped) : std::nullopt;
    reaped.client_copies = posted.has_value();
    auto access = hand_back(memory, pointer_at(arg), reaped);
    // If the handback did not complete, the posted copy is withdrawn so the client does not take
    // data for a failed reap.
    if (posted && access != ClientMemory::Access::Done) {
        mailbox->withdraw(*posted);
        reaped.client_copies = false;
    }
    if (!urb->control) {
        std::lock_guard lock(mutex_);
        endpoint_.end_host_request(Clock::now());
    }
    if (access == ClientMemory::Access::Unavailable) {
        // Unavailable memory falls back to umockdev's copies; a failure there gives EFAULT.
        access = hand_back_through_umockdev(arg, reaped) ? ClientMemory::Access::Done : ClientMemory::Access::Fault;
    }
    // Bulk bytes the emulator wrote for a client that could have copied them are reported to the
    // mailbox, once the handback succeeded.
    if (client_may_copy && !reaped.client_copies && access == ClientMemory::Access::Done) {
        mailbox->count_written(reaped.data_length);
    }
    return access == ClientMemory::Access::Done ? Outcome{0, 0} : Outcome{-1, EFAULT};
}

}  // namespace vexlo_emu
