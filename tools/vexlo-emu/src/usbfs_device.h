#pragma once

// One emulated analyzer as usbfs sees it: answers the ioctls that libusb
// sends on the device node (claims, URB submission, reaping, discarding),
// routes control URBs to the standard requests and the model, bulk URBs to
// the endpoint, and keeps the transfer log. Runs on umockdev's worker
// thread; the pacing thread and the owner reach it under the same lock.
//
// A control request reaches the model when its transfer completes, in the
// order of endpoint 0's pipe; a discarded bulk URB stays with the endpoint
// for the cancel latency. Both wait in queues that are worked off, in time
// order, before the endpoint is moved on to any later time.

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bulk_endpoint.h"
#include "client_copies.h"
#include "client_memory.h"
#include "control_pipe.h"
#include "device_model.h"
#include "urb_exchange.h"
#include "usbfs_memory.h"
#include "vexlo_emu/emulator.h"
#include "wake_fifo.h"

namespace vexlo_emu {

class ProModel;

struct DeviceSettings {
    std::size_t index = 0;
    DeviceConfig config;
    std::string serial;
    std::string node_path;  // the node's real path inside the testbed
    bool paced = true;
    std::optional<double> link_bytes_per_s;  // from --link-rate; none: the model's own
    bool link_stalls = false;
    StopEnd stop_end = StopEnd::None;
    FifoOverflow fifo_overflow = FifoOverflow::Lose;
    bool run_empties_fifo = false;
    UsbfsMemory* usbfs_memory = nullptr;  // shared by every device, as the kernel's is
    std::optional<Clock::duration> lite_stop_after;  // none: once its FIFO is full
    Clock::duration control_latency{};  // mean; 0: none
    double control_jitter = 0;          // share of control_latency, each way
    Clock::duration cancel_latency{};
    bool direct_client_memory = true;
    // Where clients that copy their bulk data themselves are found; null:
    // the emulator writes all data.
    ClientCopies* client_copies = nullptr;
    std::function<void(Clock::time_point, Clock::time_point)> on_control_span;
};

class UsbfsDevice {
public:
    UsbfsDevice(DeviceSettings settings, TransferLog& log, std::function<void()> kick_pacer,
                std::function<void()> on_unplug);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    morvane_common::Status create_node();

    // umockdev's worker thread.
    void handle_ioctl(UMockdevIoctlClient* client);
    void client_connected(UMockdevIoctlClient* client);

    // Pacing thread: drops clients whose connection closed, acts on and
    // completes due control transfers, gives back due cancelled URBs, moves
    // due bytes and says when to come back.
    std::optional<Clock::time_point> service(Clock::time_point now);

    void purge_clients();
    Activity activity() const;
    void set_ready_after_reads(unsigned reads);
    void set_base_clocks(std::uint16_t clock0_mhz, std::uint16_t clock1_mhz);

private:
    struct Urb : BulkUrb {
        UMockdevIoctlClient* client = nullptr;
        std::uint64_t address = 0;  // of the usbdevfs_urb in the client's memory
        bool control = false;
        std::uint64_t buffer_address = 0;
        std::uint64_t charged = 0;  // buffer bytes charged to usbfs memory until reaped
        int control_actual = 0;
        std::vector<std::uint8_t> control_in;  // a control IN transfer's data, for the client when reaped
        bool completed = false;                // on its client's completed list
        bool cancelling = false;               // discarded, not yet given back
    };
    struct DueControl {
        Clock::time_point at;  // when it completes, and the request acts
        Clock::time_point submitted;
        Urb* urb;
        SetupPacket setup;
        std::vector<std::uint8_t> out;  // an OUT transfer's data, as copied at submission
        unsigned nth_at_address = 0;    // a vendor request's count at its address (from 1)
    };
    struct DueCancel {
        Clock::time_point at;
        Urb* urb;
    };
    struct ClientState {
        std::vector<std::unique_ptr<Urb>> urbs;  // submitted and not yet reaped
        std::deque<Urb*> completed;
        ClientMemory memory;
        std::shared_ptr<ReapMailbox> mailbox;  // once identified, if its process copies bulk data itself
    };
    struct Outcome {
        long result = 0;
        int error = 0;
    };

    Outcome dispatch(UMockdevIoctlClient* client);
    Outcome submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // Nothing when the client's memory could not be reached that way.
    std::optional<Outcome> submit_from(UMockdevIoctlClient* client, SubmissionReader& reader);
    std::optional<Outcome> submit_control(UMockdevIoctlClient* client, SubmissionReader& reader,
                                          const usbdevfs_urb& urb);
    Outcome submit_bulk(UMockdevIoctlClient* client, std::uint64_t address, const usbdevfs_urb& urb);
    Outcome reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    Outcome discard(UMockdevIoctlClient* client, std::uint64_t address);
    Outcome claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim);

    std::optional<std::vector<std::uint8_t>> control(const DueControl& due, Clock::time_point now);
    std::optional<std::vector<std::uint8_t>> standard_request(const SetupPacket& setup);
    // Counts a submission on an endpoint; true if a fault refuses it.
    bool submission_refused(std::uint8_t endpoint);
    void bulk_completed(BulkUrb& urb);
    ClientState& state_of(UMockdevIoctlClient* client);
    ClientMemory memory_of(UMockdevIoctlClient* client);
    void identify(UMockdevIoctlClient* client, std::uint64_t urb_address, const usbdevfs_urb& urb);
    void update_wake();
    // Acts on the control requests and gives back the cancelled URBs due by
    // now, in time order; on an unplugged device every pending control fails.
    void work_off_due(Clock::time_point now);
    // That, and the endpoint moved on to now.
    void catch_up(Clock::time_point now);
    void act(DueControl& due, Clock::time_point now);
    void give_back_cancelled(Urb& urb, Clock::time_point at);
    void drop_client(UMockdevIoctlClient* client);

    DeviceSettings settings_;
    TransferLog& log_;
    std::function<void()> kick_pacer_;
    std::function<void()> on_unplug_;

    std::mutex mutex_;
    BulkEndpoint endpoint_;
    std::unique_ptr<DeviceModel> model_;
    ProModel* pro_ = nullptr;
    WakeFifo wake_;
    std::map<UMockdevIoctlClient*, ClientState> clients_;
    ControlPipe control_pipe_;
    std::deque<DueControl> due_controls_;  // in submission order, which is the order they are due
    std::deque<DueCancel> due_cancels_;    // in discard order, which is the order they are due
    UMockdevIoctlClient* interface_owner_ = nullptr;
    std::map<std::uint16_t, unsigned> vendor_requests_at_;
    std::map<std::uint8_t, unsigned> submissions_on_;  // per endpoint, since the device appeared
    bool gone_ = false;
    // Read by benchmarks without the lock.
    std::atomic<std::uint64_t> control_transfers_{0};
};

}  // namespace vexlo_emu
