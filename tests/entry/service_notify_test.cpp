/*
 * Tests `ServiceNotifier`, which sends service-manager notices as datagrams to a Unix socket given
 * as a path or, after '@', an abstract name. `ManagerSocket` plays the manager, binding that
 * address and collecting what arrives, so the test can check that readiness carries its status and
 * that a status equal to the last one sent is not repeated.
 */
#include "service_notify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A datagram socket bound where a service manager would listen, a path or
// an abstract name after '@'.
class ManagerSocket {
public:
    // For an abstract name the leading '@' becomes a NUL byte and the length covers only the
    // name's bytes, with no terminator. A path is unlinked first so a leftover file does not make
    // `bind` fail.
    explicit ManagerSocket(const std::string& address)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), address_(address) {
        sockaddr_un bound{};
        bound.sun_family = AF_UNIX;
        std::memcpy(bound.sun_path, address.data(), address.size());
        if (address.front() == '@')
            bound.sun_path[0] = '\0';
        else
            ::unlink(address.c_str());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), length) == 0;
    }
    // Only a path leaves a file behind to remove; an abstract name vanishes with the socket.
    ~ManagerSocket() {
        ::close(fd_);
        if (address_.front() != '@')
            ::unlink(address_.c_str());
    }

    bool bound() const { return bound_; }

    // Every datagram that arrived so far.
    std::vector<std::string> received() {
        // The socket is non-blocking, so `recv` returns -1 once the queue is empty and the loop
        // ends instead of waiting.
        std::vector<std::string> all;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;)
            all.emplace_back(buffer, static_cast<std::size_t>(n));
        return all;
    }

private:
    int fd_;
    std::string address_;
    bool bound_ = false;
};

// A repeated status is sent once, and `ready` sends "READY=1" and its status in one datagram. A
// later `status` equal to that text is dropped, while a changed one is sent. Both a filesystem
// path and an abstract name are checked.
TEST(ServiceNotify, ReadyThenEachChangedStatusOnce) {
    const std::string addresses[] = {
        testing::TempDir() + "notify-" + std::to_string(::getpid()),
        "@morvane-notify-test-" + std::to_string(::getpid()),
    };
    for (const auto& address : addresses) {
        ManagerSocket manager(address);
        ASSERT_TRUE(manager.bound()) << address;
        morvane::ServiceNotifier notifier(address);
        notifier.status("Waiting for an analyzer");
        notifier.status("Waiting for an analyzer");
        notifier.ready("Serving VexloPro (serial A) on port 5024; waiting for a client");
        notifier.status("Serving VexloPro (serial A) on port 5024; waiting for a client");
        notifier.status("Serving VexloPro (serial A) on port 5024 to the client at 127.0.0.1:4000");
        EXPECT_EQ(manager.received(),
                  (std::vector<std::string>{
                      "STATUS=Waiting for an analyzer",
                      "READY=1\nSTATUS=Serving VexloPro (serial A) on port 5024; waiting for a client",
                      "STATUS=Serving VexloPro (serial A) on port 5024 to the client at 127.0.0.1:4000",
                  }))
            << address;
    }
}

// An empty address, a path in a missing directory and an abstract name nobody has bound must all
// let `ready` and `status` return without throwing.
TEST(ServiceNotify, WithoutASocketNothingIsSentAndNothingFails) {
    for (const char* address : {"", "/nonexistent-dir/notify", "@morvane-nobody-listens"}) {
        morvane::ServiceNotifier notifier(address);
        notifier.ready("Serving");
        notifier.status("Serving a client");
    }
}

}  // namespace
