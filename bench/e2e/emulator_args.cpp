#include "emulator_args.h"

namespace e2e_bench {

BenchArgs split_bench_args(int argc, char** argv) {
    BenchArgs args;
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i)
        args.own.emplace_back(argv[i]);
    for (++i; i < argc; ++i)
        args.emulator.emplace_back(argv[i]);
    return args;
}

std::optional<std::string> refuse_emulator_options(const std::vector<std::string>& options) {
    for (const auto& option : options)
        if (option == "--model" || option.rfind("--model=", 0) == 0)
            return "the bench chooses the model; leave --model out of the emulator options";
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
