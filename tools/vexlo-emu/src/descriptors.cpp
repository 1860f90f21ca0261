/*
 * Builds the byte images of the USB descriptors for the Lite and Pro models, with the layouts the
 * USB standard gives. The device descriptor points at string indices 1 to 3, which
 * string_descriptor answers. The configuration holds one vendor-class interface with one bulk IN
 * endpoint; the Pro alone gets a SuperSpeed companion.
 */
#include "descriptors.h"

#include "vexlo_usb_ids.h"

namespace vexlo_emu {
namespace {

constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigType = 2;
constexpr std::uint8_t kStringType = 3;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
constexpr std::uint8_t kSsCompanionType = 0x30;
constexpr std::uint8_t kBulk = 2;
constexpr std::uint16_t kLanguageEnUs = 0x0409;

// lo and hi split a 16-bit field into the little-endian byte pair that descriptors use.
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

}  // namespace

const char* product_name(Model model) {
    return model == Model::Pro ? VEXLO_PRO_PRODUCT : VEXLO_LITE_PRODUCT;
}

std::uint16_t product_id(Model model) {
    return model == Model::Pro ? VEXLO_PRO_USB_PID : VEXLO_LITE_USB_PID;
}

const char* speed_mbps(Model model) {
    return model == Model::Pro ? "5000" : "480";
}

std::vector<std::uint8_t> device_descriptor(Model model) {
    const bool pro = model == Model::Pro;
    const unsigned usb_version = pro ? 0x0320 : 0x0200;
    // For USB 3 the field is an exponent: 9 means 2^9 = 512 bytes.
    const std::uint8_t ep0_packet = pro ? 9 : 64;  // SuperSpeed gives it as a power of two
    return {18, kDeviceType, lo(usb_version), hi(usb_version), 0, 0, 0, ep0_packet,
            lo(VEXLO_USB_VID), hi(VEXLO_USB_VID), lo(product_id(model)), hi(product_id(model)),
            0x00, 0x01, 1, 2, 3, 1};
}

std::vector<std::uint8_t> config_descriptor(Model model) {
    const bool pro = model == Model::Pro;
    const unsigned packet = pro ? 1024 : 512;
    // The configuration, interface, endpoint and companion descriptors are laid end to end; the
    // total length is patched in below once the size is known.
    std::vector<std::uint8_t> d = {
        9, kConfigType, 0, 0, 1, 1, 0, 0x80, 50,
        9, kInterfaceType, VEXLO_USB_INTERFACE, 0, 1, 0xFF, 0, 0, 0,
        7, kEndpointType, VEXLO_BULK_IN_EP, kBulk, lo(packet), hi(packet), 0,
        6, kSsCompanionType, 15, 0, 0, 0,
    };
    if (!pro) {
        d.resize(d.size() - 6);  // the endpoint companion is for SuperSpeed only
    }
    // wTotalLength covers every descriptor in the set: 9+9+7+6 = 31 bytes for the Pro, 25 for the
    // Lite.
    d[2] = lo(d.size());
    d[3] = hi(d.size());
    return d;
}

std::optional<std::vector<std::uint8_t>> string_descriptor(std::uint8_t index, Model model,
                                                           const std::string& serial) {
    std::string text;
    switch (index) {
    case 0:
        return std::vector<std::uint8_t>{4, kStringType, lo(kLanguageEnUs), hi(kLanguageEnUs)};
    case 1:
        text = VEXLO_MANUFACTURER;
        break;
    case 2:
        text = product_name(model);
        break;
    case 3:
        text = serial;
        break;
    default:
        return std::nullopt;
    }
    // Each ASCII character becomes one UTF-16LE unit, the character followed by a zero byte: "AB"
    // gives {6, 3, 'A', 0, 'B', 0}.
    std::vector<std::uint8_t> d{0, kStringType};
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    d[0] = lo(d.size());
    return d;
}

}  // namespace vexlo_emu
