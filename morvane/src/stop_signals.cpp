/*
 * Turns SIGINT and SIGTERM into calls of a callback, made on a thread of its own that waits for
 * them with sigwait. The destructor sends that thread SIGUSR2 to end its loop, then joins it.
 */
#include "stop_signals.h"

#include <csignal>
#include <cstring>

namespace morvane {

namespace {

// Ends the waiting thread when this goes; never sent from outside.
constexpr int end_signal = SIGUSR2;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, end_signal);
    return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_stop) {
    const sigset_t set = stop_set();
    // The signals are blocked before the waiter starts so that it inherits the mask, as do threads
    // the constructing thread starts later; a blocked signal is then left pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([set, on_stop = std::move(on_stop)] {
        int signal = 0;
        // The loop also ends if sigwait fails.
        while (sigwait(&set, &signal) == 0 && signal != end_signal)
            on_stop(signal);
    });
}

StopSignals::~StopSignals() {
    pthread_kill(waiter_.native_handle(), end_signal);
    waiter_.join();
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number, which
    // then reads like "signal 99".
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}

}  // namespace morvane
