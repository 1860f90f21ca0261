#pragma once

// A run's captures split into stages between marks in the log, each stage's
// time split three ways: the device's, the emulator's and the host's.

#include "stage_log.h"

#include <string>
#include <vector>

namespace stage_bench {

// Where the host waited: for the device alone, and for the device or the
// emulator's answer.
struct Waits {
    Coverage device;
    Coverage device_or_emulator;

    double device_seconds(Clock::time_point from, Clock::time_point to) const;
    double emulator_seconds(Clock::time_point from, Clock::time_point to) const;
};

struct Stage {
    std::string name;
    double seconds = 0;            // in total, over every complete capture
    double device_seconds = 0;     // of which the device's
    double emulator_seconds = 0;   // and the emulator's
    double control_transfers = 0;  // submitted in it
    int runs = 0;                  // the captures it was added up over
};

// The stages in the order a capture passes them: its acquisition's, then its
// sending.
struct Stages {
    std::vector<Stage> stages;
    std::size_t acquisition_stages = 0;
    int captures = 0;
};

// The stages of the captures that began after `since` and whose waveform the
// client had by `until`: the last one may be cut short at the end.
Stages split(const Log& log, Clock::time_point since, Clock::time_point until, const Waits& waits);

}  // namespace stage_bench
