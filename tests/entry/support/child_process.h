#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane_test {

struct ProcessOutput {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs a program to its end and collects both output streams.
ProcessOutput run_to_end(const std::vector<std::string>& argv, const EnvChanges& env = {});

// A program running in its own process group, in the background, its
// standard input a pipe from here and its standard output and error read
// into one buffer by a thread of its own; the group is killed when this is
// destroyed.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Waits until the output holds `text` `count` times; false when the
    // output ended or the time ran out first.
    bool wait_for_output(const std::string& text, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string output() const;
    // Writes to the program's standard input.
    void send_input(const std::string& text);
    // Waits for the process to end by itself; its exit status, or none when
    // it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Sends `signal` to the process group and reaps it.
    int kill_and_wait(int signal);
    int pid() const { return pid_; }

private:
    struct Reader;
    int pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::unique_ptr<Reader> reader_;
};

}  // namespace morvane_test
