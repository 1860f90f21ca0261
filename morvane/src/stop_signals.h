#pragma once

#include <functional>
#include <string>
#include <pthread.h>
#include <thread>

namespace morvane {

// SIGINT and SIGTERM, taken by a thread of their own with sigwait so that
// what a stop does runs as ordinary code, not in a signal handler. Both are
// blocked in the constructing thread and so in every thread it starts
// afterwards: construct this before any other thread.
class StopSignals {
public:
    // `on_stop` runs on the waiting thread with the signal that came.
    explicit StopSignals(std::function<void(int)> on_stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::thread waiter_;
};

// "SIGTERM", "SIGINT".
std::string signal_name(int signal);

}  // namespace morvane
