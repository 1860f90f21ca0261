#include "log_capture.h"
#include "loopback.h"
#include "scripted_device.h"
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

// A client whose machine loses power sends nothing more, not even a reset.
// The server and the client each live in a network namespace of their own,
// joined by a veth pair that the test takes down to cut the client off.
namespace {

using namespace morvane_common;
using namespace morvane_test;
using namespace std::chrono_literals;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class NamespacePair {
public:
    NamespacePair() {
        const std::string id = std::to_string(::getpid());
        server_ = "mvs" + id;
        client_ = "mvc" + id;
        client_link_ = "vc" + id;
        const std::string server_link = "vs" + id;
        ready_ = run("ip netns add " + server_) && run("ip netns add " + client_) &&
                 run("ip link add " + server_link + " netns " + server_ + " type veth peer name " + client_link_ +
                     " netns " + client_) &&
                 run("ip -n " + server_ + " addr add " + server_address + "/24 dev " + server_link) &&
                 run("ip -n " + client_ + " addr add 10.213.0.2/24 dev " + client_link_) &&
                 run("ip -n " + server_ + " link set " + server_link + " up") &&
                 run("ip -n " + client_ + " link set " + client_link_ + " up");
    }
    ~NamespacePair() {
        run("ip netns del " + client_);
        run("ip netns del " + server_);
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ready() const { return ready_; }

    // Runs f on a thread that has entered the namespace; sockets it makes
    // stay in that namespace whichever thread uses them later.
    template <class F>
    auto in_server(F f) const { return in(server_, f); }
    template <class F>
    auto in_client(F f) const { return in(client_, f); }

    // The client's packets, and the server's to it, are lost from now on.
    bool cut_client() const { return run("ip -n " + client_ + " link set " + client_link_ + " down"); }

    static constexpr const char* server_address = "10.213.0.1";

private:
    template <class F>
    static auto in(const std::string& name, F f) {
        return std::async(std::launch::async, [name, f] {
                   FileDescriptor ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
                   if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
                       throw std::runtime_error("cannot enter network namespace " + name);
                   }
                   return f();
               })
            .get();
    }

    std::string server_;
    std::string client_;
    std::string client_link_;
    bool ready_ = false;
};

FileDescriptor connect_to_server(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, NamespacePair::server_address, &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    return fd;
}

TEST(VanishedClient, IsDroppedByKeepaliveWhileAnIdleOneStays) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making network namespaces needs root";
    }
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.ready()) << "cannot make network namespaces with ip(8)";

    // Keepalive lowered: the first probe after 1 s, two more 1 s apart.
    const ConnectionTimings timings{.keepalive_idle = 1s, .keepalive_interval = 1s, .keepalive_probes = 2};
    constexpr std::uint16_t port = 10101;
    auto server = namespaces.in_server([&] {
        auto bound = TwinLanServer::bind(port, NamespacePair::server_address, timings);
        if (!bound) {
            throw std::runtime_error("bind: " + bound.error().message());
        }
        return std::move(bound).value();
    });
    auto command = namespaces.in_client([] { return connect_to_server(port); });
    auto data = namespaces.in_client([] { return connect_to_server(port + 1); });
    auto accepted = server.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();

    LogCapture log("morvane_common::server");
    ScriptedDevice device;
    device.reset_for_new_client();
    auto session = std::async(std::launch::async, [&] { handle_client(accepted.value(), device); });
    send_text(command, "*IDN?\n");
    ASSERT_EQ(read_line(command), "Tandrel,VexloPro,,1.0");

    // Present but idle: its kernel answers the probes, for many rounds.
    EXPECT_EQ(session.wait_for(6s), std::future_status::timeout);

    ASSERT_TRUE(namespaces.cut_client());
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    // Idle 1 s, then 2 probes 1 s apart; the kernel's timer is coarse.
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 10s);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Dropping client " + accepted.value().peer() +
                                                      ": Connection timed out (command connection)"));
}

}  // namespace
