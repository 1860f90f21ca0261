#pragma once

// The Vexlo Lite: one vendor request (0xB1, rate in MHz and channel count)
// starts sampling; it stops by itself once the host stops reading (after its
// stop delay, or once its FIFO is full: EmulatorConfig::lite_stop_after), and
// the host's next reads drain what it still holds.

#include "device_model.h"
#include "vexlo_emu/signal.h"

namespace vexlo_emu {

class LiteModel final : public DeviceModel {
public:
    LiteModel(BulkEndpoint& endpoint, SignalSpec signal) : endpoint_(endpoint), signal_(signal) {}

    std::optional<std::vector<std::uint8_t>> vendor_request(const SetupPacket& setup,
                                                            std::span<const std::uint8_t> out,
                                                            Clock::time_point now) override;

private:
    BulkEndpoint& endpoint_;
    SignalSpec signal_;
    SampleStreamCache streams_;
};

}  // namespace vexlo_emu
