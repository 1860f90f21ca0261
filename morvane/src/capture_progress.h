#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

// "Capture: 1200000 of 5000000 samples (24%)".
std::string progress_text(std::uint64_t samples, std::uint64_t depth);

// Says at info how far a capture has come, every `interval` while the
// session's loop runs in `context`: a long capture otherwise shows nothing
// until it ends. Stops when this goes.
class CaptureProgress {
public:
    CaptureProgress(GMainContext* context, std::chrono::seconds interval,
                    std::function<std::uint64_t()> samples_so_far, std::uint64_t depth);
    ~CaptureProgress();
    CaptureProgress(const CaptureProgress&) = delete;
    CaptureProgress& operator=(const CaptureProgress&) = delete;

private:
    static gboolean tick(gpointer self);

    std::function<std::uint64_t()> samples_so_far_;
    std::uint64_t depth_;
    GSource* source_;
};

}  // namespace morvane
