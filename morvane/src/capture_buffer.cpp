/*
 * Gathers libsigrok data-feed packets into a SharedCaptureBuffer under its mutex: logic packets
 * are appended to the bytes and a trigger packet records the frame count reached so far. When a
 * logic packet cannot be stored, the buffer is marked out of memory, later packets are dropped,
 * and request_end asks for the capture to end.
 */
#include "capture_buffer.h"

#include "log.h"

#include <exception>
#include <span>

namespace morvane {

namespace {

void record_trigger(SharedCaptureBuffer& shared) {
    std::lock_guard lock(shared.mutex);
    auto& buffer = shared.buffer;
    // The trigger is the next frame to arrive: after 300 bytes at unitsize 3 it is frame 100.
    buffer.trigger_sample = buffer.unit_size == 0 ? 0 : buffer.data.size() / buffer.unit_size;
    buffer.triggered = true;
    morvane_common::log::get("morvane::sigrok_device")
        .debug("Datafeed: SR_DF_TRIGGER at sample {}", buffer.trigger_sample);
}

void append_logic(SharedCaptureBuffer& shared, const sr_datafeed_logic& logic) {
    bool stop_session = false;
    {
        std::lock_guard lock(shared.mutex);
        auto& buffer = shared.buffer;
        // Once one packet is lost the capture is lost, so later ones are not kept.
        if (buffer.out_of_memory)
            return;
        buffer.unit_size = logic.unitsize;
        const std::span bytes(static_cast<const std::uint8_t*>(logic.data), logic.length);
        bool kept = false;
        try {
            // The last argument is false while landing is set, the flag that keeps data's spare
            // capacity where the driver writes it.
            kept = morvane_common::append_samples(buffer.data, bytes, !buffer.landing);
        } catch (const std::exception&) {
            // Out of memory (bad_alloc, length_error): kept stays false.
        }
        // request_end is called only after the lock is released, so it may take shared.mutex
        // itself.
        if (!kept) {
            buffer.out_of_memory = true;
            stop_session = true;
        }
        morvane_common::log::get("morvane::sigrok_device")
            .trace("Datafeed: SR_DF_LOGIC {} bytes, unitsize={}", logic.length, logic.unitsize);
    }
    // Nothing more of this capture can be kept, so it is not run to its end.
    if (stop_session && shared.request_end)
        shared.request_end();
}

}  // namespace

void datafeed_callback(const sr_dev_inst*, const sr_datafeed_packet* packet,
                       void* user_data) noexcept {
    // A null packet or user data is ignored; the callback is noexcept, so nothing may throw out of
    // it.
    if (packet == nullptr || user_data == nullptr)
        return;
    auto& shared = *static_cast<SharedCaptureBuffer*>(user_data);
    auto& log = morvane_common::log::get("morvane::sigrok_device");
    switch (packet->type) {
    case SR_DF_HEADER:
        log.debug("Datafeed: SR_DF_HEADER");
        break;
    case SR_DF_END:
        log.debug("Datafeed: SR_DF_END");
        break;
    case SR_DF_TRIGGER:
        record_trigger(shared);
        break;
    case SR_DF_LOGIC:
        if (packet->payload != nullptr)
            append_logic(shared, *static_cast<const sr_datafeed_logic*>(packet->payload));
        break;
    default:
        log.trace("Datafeed: packet type {}", packet->type);
        break;
    }
}

}  // namespace morvane
