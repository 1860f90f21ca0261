#pragma once

// The end-to-end benchmarks' command lines: the bench's own arguments, then
// after "--" options for the emulator, as vexlo-emu takes them.

#include <optional>
#include <string>
#include <vector>

namespace e2e_bench {

struct BenchArgs {
    std::vector<std::string> own;       // before the first "--"
    std::vector<std::string> emulator;  // after it
};

BenchArgs split_bench_args(int argc, char** argv);

// Why the emulator options cannot be taken, if they cannot: the model is
// the bench's to choose, and so is the signal when `signal_is_the_benchs`.
std::optional<std::string> refuse_emulator_options(const std::vector<std::string>& options,
                                                   bool signal_is_the_benchs = false);

// The options as one line, for the report; "none" when there are none.
std::string describe_emulator_options(const std::vector<std::string>& options);

}  // namespace e2e_bench
