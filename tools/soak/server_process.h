#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// morvane serving an emulated analyzer, started through the vexlo-emu
// launcher, its log kept in a file.
class ServerProcess {
public:
    ServerProcess(const std::string& bin_dir, std::uint16_t port, const std::vector<std::string>& emulator_args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the accept loop has logged its waiting message `count`
    // times; false when the server died or the wait ran out.
    bool wait_waiting(std::size_t count, int seconds);
    // Waits until the server waits for a client, with none served; false
    // when the server died or the wait ran out.
    bool wait_idle(int seconds);
    // The launcher (and with it the server) still runs.
    bool alive();
    std::string exit_description() const { return exit_description_; }

    std::optional<std::size_t> open_files() const;
    std::optional<double> resident_mib() const;
    std::string log_tail(std::size_t lines) const;
    const std::string& log_path() const { return log_path_; }

private:
    std::size_t count_in_log(const std::string& text) const;
    bool waits_for_a_client(const std::string& waiting) const;

    std::uint16_t port_;
    pid_t launcher_ = -1;
    pid_t server_ = -1;
    std::string log_path_;
    std::string exit_description_;
};

}  // namespace soak
