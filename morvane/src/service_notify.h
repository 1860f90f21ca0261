#pragma once

#include "twinlan.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

// Tells a service manager how the server is doing, as systemd's Type=notify
// expects: datagrams of NAME=value lines to the unix socket $NOTIFY_SOCKET
// names, a path or, after '@', an abstract name. Without that socket it does
// nothing, and a datagram that cannot be sent is dropped: the server serves
// the same either way.
class ServiceNotifier {
public:
    // From $NOTIFY_SOCKET; off when it is not set.
    static ServiceNotifier from_environment();
    // To the socket at `address`; off when it is empty.
    explicit ServiceNotifier(std::string_view address);

    // The server serves: READY=1 with what it now does.
    void ready(std::string_view status);
    // What the server does now; sent only when it changed.
    void status(std::string_view status);

private:
    void send(const std::string& message);

    morvane_common::FileDescriptor socket_;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
    std::mutex mutex_;
    std::string last_status_;
};

}  // namespace morvane
