#include "usbfs_handler.h"

#include <pthread.h>

#include <cerrno>
#include <mutex>

#include "usbfs_device.h"

namespace {

// All handlers run on umockdev's one worker thread, so one lock costs nothing there.
std::mutex detach_mutex;

struct VexloUsbfsHandler {
    UMockdevIoctlBase parent;
    vexlo_emu::UsbfsDevice* device;
};

struct VexloUsbfsHandlerClass {
    UMockdevIoctlBaseClass parent_class;
};

G_DEFINE_TYPE(VexloUsbfsHandler, vexlo_usbfs_handler, UMOCKDEV_TYPE_IOCTL_BASE)

gboolean handle_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
    // umockdev's thread answers for the emulator: named so that tools and
    // benchmarks tell the emulator's time from its host's.
    static thread_local bool named = false;
    if (!named) {
        pthread_setname_np(pthread_self(), "vexlo-usbfs");
        named = true;
    }
    std::lock_guard lock(detach_mutex);
    vexlo_emu::UsbfsDevice* device = reinterpret_cast<VexloUsbfsHandler*>(base)->device;
    if (device == nullptr) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else {
        device->handle_ioctl(client);
    }
    return TRUE;
}

void client_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
    std::lock_guard lock(detach_mutex);
    vexlo_emu::UsbfsDevice* device = reinterpret_cast<VexloUsbfsHandler*>(base)->device;
    if (device == nullptr) {
        return;
    }
    try {
        device->client_connected(client);
    } catch (...) {
        // Out of memory: the client is registered at its first ioctl instead.
    }
}

void vexlo_usbfs_handler_class_init(VexloUsbfsHandlerClass* klass) {
    klass->parent_class.handle_ioctl = handle_ioctl;
    klass->parent_class.client_connected = client_connected;
}

void vexlo_usbfs_handler_init(VexloUsbfsHandler* self) {
    self->device = nullptr;
}

}  // namespace

namespace vexlo_emu {

UMockdevIoctlBase* new_usbfs_handler(UsbfsDevice& device) {
    auto* handler = static_cast<VexloUsbfsHandler*>(g_object_new(vexlo_usbfs_handler_get_type(), nullptr));
    handler->device = &device;
    return &handler->parent;
}

void detach_usbfs_handler(UMockdevIoctlBase* handler) {
    std::lock_guard lock(detach_mutex);
    reinterpret_cast<VexloUsbfsHandler*>(handler)->device = nullptr;
}

}  // namespace vexlo_emu
