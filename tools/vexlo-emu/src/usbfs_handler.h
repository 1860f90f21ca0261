#pragma once

// The UMockdevIoctlBase subclass that umockdev calls for every ioctl on an
// emulated analyzer's node; it hands each call to that analyzer's UsbfsDevice.

#include <umockdev.h>

namespace vexlo_emu {

class UsbfsDevice;

// A new handler (one reference, owned by the caller) serving device until detached.
UMockdevIoctlBase* new_usbfs_handler(UsbfsDevice& device);
// Waits for a call in progress to finish; later calls fail with ENODEV.
// umockdev may still call a handler after its testbed is gone, from a
// client that kept its descriptor open.
void detach_usbfs_handler(UMockdevIoctlBase* handler);

}  // namespace vexlo_emu
