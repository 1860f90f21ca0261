/*
 * Sends service-manager notifications from an unbound unix datagram socket. The constructor fills
 * in the destination address once. ready and status build NAME=value messages under a mutex that
 * also guards last_status_. send drops the message when the socket could not be made.
 */
#include "service_notify.h"

#include <cstdlib>
#include <cstring>
#include <cstddef>

namespace morvane {

ServiceNotifier ServiceNotifier::from_environment() {
    const char* address = std::getenv("NOTIFY_SOCKET");
    return ServiceNotifier(address != nullptr ? address : "");
}

ServiceNotifier::ServiceNotifier(std::string_view address) {
    // The path must fit with its terminating NUL, an abstract name without.
    if (address.empty() || address.size() >= sizeof address_.sun_path)
        return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, address.data(), address.size());
    // For an abstract name the leading '@' becomes NUL. address_length_ counts only the name's
    // bytes, so no trailing NUL becomes part of it.
    if (address.front() == '@')
        address_.sun_path[0] = '\0';
    address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // Left invalid when the address is empty or too long, which makes every send a no-op.
    socket_ = morvane_common::FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void ServiceNotifier::ready(std::string_view status) {
    std::lock_guard lock(mutex_);
    last_status_ = status;
    send("READY=1\nSTATUS=" + last_status_);
}

void ServiceNotifier::status(std::string_view status) {
    std::lock_guard lock(mutex_);
    // Repeating the same status sends nothing. ready always sends, and records its status for this
    // comparison.
    if (status == last_status_)
        return;
    last_status_ = status;
    send("STATUS=" + last_status_);
}

void ServiceNotifier::send(const std::string& message) {
    if (!socket_.valid())
        return;
    (void)::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_), address_length_);
}

}  // namespace morvane
