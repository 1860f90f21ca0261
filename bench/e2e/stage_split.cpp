#include "stage_split.h"

#include <utility>

namespace stage_bench {
namespace {

struct Mark {
    const char* text;
    const char* stage;  // the stage it begins
    // Written on another thread than the next mark, which may then come
    // first: it is taken as written with it.
    bool may_come_late = false;
};

using Marks = std::vector<Mark>;

// Adds up the stages between marks that follow one another in the log, over
// every run of the chain from its first mark to its last; a first mark
// starts the chain afresh. The marks of one capture's acquisition and those
// of another's sending interleave while the next capture is taken ahead, so
// each chain is followed on its own.
void add_chain(const Log& log, const Marks& marks, Clock::time_point since, Clock::time_point until,
               const Waits& waits, Stages& stages) {
    const std::size_t first_stage = stages.stages.size();
    for (std::size_t i = 0; i + 1 < marks.size(); ++i)
        stages.stages.push_back({marks[i].stage});
    std::vector<const LogLine*> at(marks.size());
    std::size_t next = 0;
    int runs = 0;
    for (const auto& line : log) {
        if (line.at < since)
            continue;
        if (line.at > until)
            break;
        if (holds(line.text, marks[0].text))
            next = 0;
        if (next + 1 < marks.size() && marks[next].may_come_late && holds(line.text, marks[next + 1].text))
            at[next++] = &line;
        if (next < marks.size() && holds(line.text, marks[next].text)) {
            at[next] = &line;
            if (++next == marks.size()) {
                for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
                    Stage& stage = stages.stages[first_stage + i];
                    stage.seconds += std::chrono::duration<double>(at[i + 1]->at - at[i]->at).count();
                    stage.device_seconds += waits.device_seconds(at[i]->at, at[i + 1]->at);
                    stage.emulator_seconds += waits.emulator_seconds(at[i]->at, at[i + 1]->at);
                    stage.control_transfers +=
                        static_cast<double>(at[i + 1]->control_transfers - at[i]->control_transfers);
                }
                ++runs;
            }
        }
    }
    // Per capture: each stage's sum is divided by its own chain's count.
    for (std::size_t i = first_stage; i < stages.stages.size(); ++i)
        stages.stages[i].runs = runs;
}

}  // namespace

double Waits::device_seconds(Clock::time_point from, Clock::time_point to) const {
    return std::chrono::duration<double>(device.within(from, to)).count();
}

double Waits::emulator_seconds(Clock::time_point from, Clock::time_point to) const {
    return std::chrono::duration<double>(device_or_emulator.within(from, to) - device.within(from, to)).count();
}

Stages split(const Log& log, Clock::time_point since, Clock::time_point until, const Waits& waits) {
    // Captures still running when the client had its last waveform are left
    // out: the last of them is cut short at the end.
    Clock::time_point last_received = since;
    for (const auto& line : log)
        if (line.at <= until && holds(line.text, "client: block received"))
            last_received = line.at;
    Stages stages;
    add_chain(log,
              {
                  {"acquire: starting session...", "previous end: stop, drain"},
                  {": Need ", "training, fitting"},
                  // Sent once the transfer size is settled, with a trigger or without.
                  {"Datafeed: SR_DF_HEADER", "run and transfers submitted"},
                  // A small capture's data can be in before the start has returned.
                  {"acquire: session started", "streaming", true},
                  // The driver's progress line for the transfer that made the capture whole.
                  {"(100.00%)", "end sent, transfers freed"},
                  {"Datafeed: SR_DF_END", ""},
              },
              since, last_received, waits, stages);
    const std::size_t streaming = 3;
    stages.captures = stages.stages[streaming].runs;
    stages.acquisition_stages = stages.stages.size();
    // A capture taken ahead waits here for the request that takes it, and
    // its sending then waits for the start of the capture after it.
    add_chain(log, {{"Datafeed: SR_DF_END", "hand-off (request, next start)"}, {"Delivering waveform", ""}},
              since, last_received, waits, stages);
    add_chain(log, {{"Delivering waveform", "sending"}, {"client: block received", ""}}, since, last_received,
              waits, stages);
    return stages;
}

}  // namespace stage_bench
