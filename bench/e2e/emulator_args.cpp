/*
 * Splits a bench's command line at its first "--" into the bench's own arguments and the
 * emulator's, refuses emulator options that name what the bench chooses, and joins options into
 * one line for the report.
 */
#include "emulator_args.h"

namespace e2e_bench {

BenchArgs split_bench_args(int argc, char** argv) {
    BenchArgs args;
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i)
        args.own.emplace_back(argv[i]);
    // The ++i steps past the "--" itself; with no "--", i is already argc, so the emulator gets
    // nothing.
    for (++i; i < argc; ++i)
        args.emulator.emplace_back(argv[i]);
    return args;
}

namespace {

bool names(const std::string& option, const std::string& name) {
    // Matches the bare option or its --name=value form; rfind at position 0 is a prefix test, so
    // "--models" does not match "--model".
    return option == name || option.rfind(name + "=", 0) == 0;
}

}  // namespace

std::optional<std::string> refuse_emulator_options(const std::vector<std::string>& options,
                                                   bool signal_is_the_benchs) {
    for (const auto& option : options) {
        if (names(option, "--model"))
            return "the bench chooses the model; leave --model out of the emulator options";
        if (signal_is_the_benchs && names(option, "--signal"))
            return "the rare-edge case chooses the signal; leave --signal out of the emulator options";
    }
    return std::nullopt;
}

std::string describe_emulator_options(const std::vector<std::string>& options) {
    if (options.empty())
        return "none";
    std::string line;
    for (const auto& option : options)
        line += (line.empty() ? "" : " ") + option;
    return line;
}

}  // namespace e2e_bench
