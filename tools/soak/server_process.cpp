/*
 * Starts the server under the vexlo-emu launcher with stderr going to a new temporary log file,
 * then watches it from outside: the launcher's exit through waitpid, readiness by polling the log
 * for waiting messages, and descriptors and memory through /proc. wait_waiting is what records the
 * server's pid, so until it succeeds open_files and resident_mib read /proc/-1 and give nothing.
 * The destructor stops a launcher that still runs and deletes the log.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace soak {

namespace {

// Returns the first pid in the children list of the parent's main thread, or nothing when that
// list is empty or can't be read.
std::optional<pid_t> first_child(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    if (children >> child) {
        return child;
    }
    return std::nullopt;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& bin_dir, std::uint16_t port,
                             const std::vector<std::string>& emulator_args)
    : port_(port) {
    // mkstemp fills in the six X characters in place and opens the file, so path then names the
    // log.
    char path[] = "/tmp/morvane-soak-XXXXXX";
    const int log = ::mkstemp(path);
    if (log < 0) {
        throw std::runtime_error("cannot make a log file");
    }
    log_path_ = path;

    std::vector<std::string> args{bin_dir + "/vexlo-emu"};
    args.insert(args.end(), emulator_args.begin(), emulator_args.end());
    args.insert(args.end(), {"--", bin_dir + "/morvane", "--port", std::to_string(port), "--listen", "127.0.0.1"});
    // The pointers point into the strings of args, which stay alive until execv in the child.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    launcher_ = ::fork();
    // In the child, stdin and stdout go to /dev/null and stderr to the log; exit code 127 is left
    // only when execv fails.
    if (launcher_ == 0) {
        ::setenv("MORVANE_LOG", "info", 1);
        ::setenv("MORVANE_LOG_STYLE", "never", 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log);
    if (launcher_ < 0) {
        throw std::runtime_error("cannot start the server");
    }
}

ServerProcess::~ServerProcess() {
    if (launcher_ > 0 && alive()) {
        ::kill(launcher_, SIGTERM);
        int status = 0;
        ::waitpid(launcher_, &status, 0);
    }
    std::filesystem::remove(log_path_);
}

bool ServerProcess::alive() {
    // Once waitpid has reaped the launcher its pid can't be asked again, so the first description
    // is kept and every later call returns false at once.
    if (!exit_description_.empty()) {
        return false;
    }
    int status = 0;
    if (::waitpid(launcher_, &status, WNOHANG) == 0) {
        return true;
    }
    exit_description_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                          : "killed by signal " + std::to_string(WTERMSIG(status));
    return false;
}

// Rereads the whole log on each call; a line holding the text twice counts once.
std::size_t ServerProcess::count_in_log(const std::string& text) const {
    std::ifstream log(log_path_);
    std::string line;
    std::size_t count = 0;
    while (std::getline(log, line)) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Polls every 20 ms until the deadline; count 2, for example, returns true once two log lines hold
// the message.
bool ServerProcess::wait_waiting(std::size_t count, int seconds) {
    const std::string waiting = "Waiting for client on port " + std::to_string(port_) + "...";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) {
            return false;
        }
        if (count_in_log(waiting) >= count) {
            // The server is the launcher's child, known once it runs.
            if (server_ < 0) {
                // Gives -1 while the launcher has no child yet, and a later successful wait then
                // tries again.
                server_ = first_child(launcher_).value_or(-1);
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whether the server has waited for a client since it last served one.
bool ServerProcess::waits_for_a_client(const std::string& waiting) const {
    std::ifstream log(log_path_);
    std::string line;
    bool waits = false;
    // The later of the two messages wins: a waiting line after the last "Client connected" line
    // means idle.
    while (std::getline(log, line)) {
        if (line.find(waiting) != std::string::npos) {
            waits = true;
        } else if (line.find("Client connected") != std::string::npos) {
            waits = false;
        }
    }
    return waits;
}

bool ServerProcess::wait_idle(int seconds) {
    const std::string idle = "Waiting for command connection on port " + std::to_string(port_) + "...";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) {
            return false;
        }
        if (waits_for_a_client(idle)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<std::size_t> ServerProcess::open_files() const {
    std::error_code error;
    std::size_t count = 0;
    // One entry per open descriptor; any error, such as a pid of -1 or an exited server, gives
    // nothing rather than a partial count.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(server_) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    if (error) {
        return std::nullopt;
    }
    return count;
}

std::optional<double> ServerProcess::resident_mib() const {
    std::ifstream status("/proc/" + std::to_string(server_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line reads like "VmRSS:  2048 kB"; std::stod skips the spaces and stops before " kB",
        // and 2048 / 1024 gives 2.0.
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return std::nullopt;
}

std::string ServerProcess::log_tail(std::size_t lines) const {
    std::ifstream log(log_path_);
    // Keeps only the last `lines` lines while streaming the file; zero gives an empty string.
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(log, line)) {
        tail.push_back(line);
        if (tail.size() > lines) {
            tail.pop_front();
        }
    }
    std::ostringstream text;
    for (const auto& l : tail) {
        text << l << "\n";
    }
    return text.str();
}

}  // namespace soak
